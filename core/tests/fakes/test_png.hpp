#pragma once

#include "detector/grey_image.hpp"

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

// One PNG chunk: length, type, data and CRC; for files no encoder would write.
std::vector<std::uint8_t> png_chunk(const char* type, std::span<const std::uint8_t> data);

// A non-interlaced PNG built by hand from its scanlines (each row's filter byte first, then the
// row's bytes as stored), compressed as one zlib stream and cut into IDAT chunks of at most
// `idat_size` bytes; `before_idat` chunks go between IHDR and the image data.
struct RawPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colour_type = 6;
    std::uint8_t bit_depth = 8;
    std::vector<std::uint8_t> scanlines;
    std::size_t idat_size = 1u << 20;
    std::vector<std::vector<std::uint8_t>> before_idat;
};
std::vector<std::uint8_t> build_png(const RawPng& raw);
// The zlib stream build_png would put in the IDAT chunks.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data);

// 8-bit RGBA with every channel of a pixel from the grey value (and opaque alpha); its grey
// conversion gives the grey image back.
std::vector<std::uint8_t> encode_grey_as_rgba_png(const GreyImage& grey);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// "data:image/png;base64,..." as a screenshot answer carries it.
std::string png_data_url(std::span<const std::uint8_t> png);

// A 960 x 540 grey scene with texture (not flat), deterministic for a seed.
GreyImage make_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// A busy 960 x 540 RGBA frame like a capture engine's screenshot of a game: sky, textured
// ground, shapes with hard edges, small text-like marks and sensor noise, so its PNG is about
// 1 MB as real screenshots are. Deterministic for a seed.
std::vector<std::uint8_t> make_busy_frame_png(std::uint32_t seed);

// Copies `part` into `frame` with its top-left corner at (x, y).
void paste(GreyImage& frame, const GreyImage& part, std::uint32_t x, std::uint32_t y);

}  // namespace cq::test
