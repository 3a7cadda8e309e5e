#pragma once

#include <cmath>
#include <cstdint>

namespace cq {

// Rec. 709 luma on the stored 8-bit values (no gamma decoding), in single precision and in
// this order: ((0.2126 r + 0.7152 g) + 0.0722 b), rounded half away from zero. The build keeps
// -ffp-contract=off so no fused multiply-add changes a rounding.
inline std::uint8_t grey_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const float v = 0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g) +
                    0.0722f * static_cast<float>(b);
    const float rounded = std::round(v);
    if (rounded <= 0.0f)
        return 0;
    if (rounded >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(rounded);
}

// A 16-bit sample reduced to 8 bits, rounded to nearest.
inline std::uint8_t reduce_16_to_8(std::uint16_t v) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255u + 32767u) / 65535u);
}

// A 1-, 2- or 4-bit sample scaled to the full 8-bit range.
inline std::uint8_t scale_low_depth(unsigned v, unsigned depth) {
    return static_cast<std::uint8_t>(v * 255u / ((1u << depth) - 1u));
}

}  // namespace cq
