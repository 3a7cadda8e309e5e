#pragma once

#include "detector/grey_image.hpp"

#include <cstdint>

namespace cq {

// Resamples with a triangle (bilinear) filter, vertical pass first into single-precision
// values, then horizontal; results clamped to 0..255 and rounded half away from zero. When
// shrinking, the filter widens to the source/destination ratio so every source pixel counts.
GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace cq
