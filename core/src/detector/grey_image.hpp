#pragma once

#include <cstdint>
#include <vector>

namespace cq {

// An 8-bit grey image, rows top to bottom, no padding.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
    bool operator==(const GreyImage&) const = default;
};

}  // namespace cq
