#pragma once

#include "session/grey_image.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cq::test {

// A PNG to encode: samples in the PNG's own layout (rows without filter bytes, low bit depths
// packed, 16-bit samples in host byte order).
struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    std::uint8_t bit_depth = 8;
    bool interlaced = false;
    std::vector<std::uint8_t> samples;
    std::vector<std::array<std::uint8_t, 3>> palette;
};

std::vector<std::uint8_t> encode_png(const PngLayout& layout);

// 8-bit RGBA with every channel of a pixel from the grey value (and opaque alpha); its grey
// conversion gives the grey image back.
std::vector<std::uint8_t> encode_grey_as_rgba_png(const GreyImage& grey);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// "data:image/png;base64,..." as a screenshot answer carries it.
std::string png_data_url(std::span<const std::uint8_t> png);

// A 960 x 540 grey scene with texture (not flat), deterministic for a seed.
GreyImage make_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Copies `part` into `frame` with its top-left corner at (x, y).
void paste(GreyImage& frame, const GreyImage& part, std::uint32_t x, std::uint32_t y);

}  // namespace cq::test
