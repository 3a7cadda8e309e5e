/*
 * Builds PNG test images in two ways. encode_png hands a PngLayout to libspng and gets a complete
 * file back. build_png assembles the signature, chunks and IDAT pieces by hand through png_chunk
 * and zlib_compress, so tests can control chunk order and splitting. make_scene and
 * make_busy_frame_png generate images that depend only on their seed. base64_encode and
 * png_data_url turn PNG bytes into a data URL.
 */
#include "fakes/test_png.hpp"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace cq::test {
namespace {

// Lets unique_ptr release the libspng context on every path, including when check throws.
struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Any non-zero libspng result becomes an exception naming the step and carrying libspng's message.
void check(int rc, const char* what) {
    if (rc != 0)
        throw std::runtime_error(std::string(what) + ": " + spng_strerror(rc));
}

}  // namespace

std::vector<std::uint8_t> encode_png(const PngLayout& layout) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* c = ctx.get();
    // Output goes to a buffer held by libspng, which is fetched after encoding.
    check(spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1), "buffer");
    spng_ihdr ihdr{};
    ihdr.width = layout.width;
    ihdr.height = layout.height;
    ihdr.color_type = layout.colour_type;
    ihdr.bit_depth = layout.bit_depth;
    ihdr.interlace_method = layout.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    check(spng_set_ihdr(c, &ihdr), "IHDR");
    // No PLTE is set when the palette is empty. Every entry given is written fully opaque.
    if (!layout.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(layout.palette.size());
        for (std::size_t i = 0; i < layout.palette.size(); ++i) {
            plte.entries[i].red = layout.palette[i][0];
            plte.entries[i].green = layout.palette[i][1];
            plte.entries[i].blue = layout.palette[i][2];
            plte.entries[i].alpha = 255;
        }
        check(spng_set_plte(c, &plte), "PLTE");
    }
    // samples are passed unchanged, so their layout must match the IHDR's width, height, colour
    // type and bit depth. SPNG_ENCODE_FINALIZE completes the file.
    check(spng_encode_image(c, layout.samples.data(), layout.samples.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE),
          "encode");
    std::size_t size = 0;
    int rc = 0;
    // The returned buffer belongs to the caller and is released with free.
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(c, &size, &rc), &std::free);
    check(rc, "buffer");
    const auto* p = static_cast<const std::uint8_t*>(buf.get());
    return std::vector<std::uint8_t>(p, p + size);
}

// A chunk is a 4-byte big-endian length, a 4-byte type, the data, and a CRC-32 over the type and
// data only; that is why the CRC starts 4 bytes in. For example, an empty IEND chunk is 12 bytes.
// type must have at least four characters.
std::vector<std::uint8_t> png_chunk(const char* type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    const auto n = static_cast<std::uint32_t>(data.size());
    out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)});
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + 4, out.size() - 4);
    out.insert(out.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                           std::uint8_t(crc)});
    return out;
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
        libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c.get(), data.size()));
    out.resize(libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
    if (out.empty())
        throw std::runtime_error("zlib compression failed");
    return out;
}

// Chunk order is IHDR, then raw.before_idat as given, then the IDAT pieces, then IEND. scanlines
// are compressed unchanged, so they must already be in PNG's filtered form, with a filter byte
// leading each row.
std::vector<std::uint8_t> build_png(const RawPng& raw) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint32_t w = raw.width, h = raw.height;
    // Width and height are stored big-endian, followed by bit depth, colour type, and three zero
    // bytes for the compression, filter and interlace methods.
    const std::uint8_t ihdr[13] = {std::uint8_t(w >> 24),
                                   std::uint8_t(w >> 16),
                                   std::uint8_t(w >> 8),
                                   std::uint8_t(w),
                                   std::uint8_t(h >> 24),
                                   std::uint8_t(h >> 16),
                                   std::uint8_t(h >> 8),
                                   std::uint8_t(h),
                                   raw.bit_depth,
                                   raw.colour_type,
                                   0,
                                   0,
                                   0};
    auto append = [&](const std::vector<std::uint8_t>& bytes) {
        png.insert(png.end(), bytes.begin(), bytes.end());
    };
    append(png_chunk("IHDR", ihdr));
    for (const auto& c : raw.before_idat)
        append(c);
    const auto stream = zlib_compress(raw.scanlines);
    // The zlib stream is cut into pieces of idat_size bytes. For example, a 10000-byte stream with
    // idat_size 4096 gives IDAT chunks of 4096, 4096 and 1808 bytes.
    for (std::size_t at = 0; at < stream.size(); at += raw.idat_size) {
        const std::size_t n = std::min(raw.idat_size, stream.size() - at);
        append(png_chunk("IDAT", std::span(stream).subspan(at, n)));
    }
    append(png_chunk("IEND", {}));
    return png;
}

std::vector<std::uint8_t> encode_grey_as_rgba_png(const GreyImage& grey) {
    // Colour type 6 at bit depth 8 is RGBA, so each grey value v becomes v, v, v, 255.
    PngLayout layout{grey.width, grey.height, 6, 8, false, {}, {}};
    layout.samples.reserve(grey.pixels.size() * 4);
    for (std::uint8_t v : grey.pixels) {
        layout.samples.insert(layout.samples.end(), {v, v, v, 255});
    }
    return encode_png(layout);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Room for 4 characters per started group of 3 bytes; for example, 5 bytes give 8 characters.
    // The string is then cut to the count EVP_EncodeBlock returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string png_data_url(std::span<const std::uint8_t> png) {
    return "data:image/png;base64," + base64_encode(png);
}

// The same seed and size always give the same pixels. Each pixel is a diagonal gradient that wraps
// at 200, plus a tiled offset of 0, 20 or 40, plus the top 4 bits of a linear congruential state
// as noise. For example, at (0,0) both the gradient and the offset are 0, so the pixel is pure
// noise.
GreyImage make_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    GreyImage img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const std::uint32_t noise = state >> 28;  // 0..15
            // The +1 keeps each divisor at least 1 for images under 32 pixels wide or high.
            const std::uint32_t base = (x * 7 / (width / 32 + 1) + y * 5 / (height / 32 + 1)) % 200;
            const std::uint32_t block = ((x / 37 + y / 23) % 3) * 20;
            img.pixels[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, base + block + noise));
        }
    }
    return img;
}

// Builds a fixed 960×540 RGBA frame: sky above a wavy horizon, textured ground, flat wall blocks,
// and bright marks in the top rows. next() is the only source of randomness, and it is drawn in
// pixel order, so changing the number of draws shifts every later pixel.
std::vector<std::uint8_t> make_busy_frame_png(std::uint32_t seed) {
    constexpr std::uint32_t w = 960, h = 540;
    PngLayout layout{w, h, 6, 8, false, std::vector<std::uint8_t>(std::size_t{w} * h * 4), {}};
    std::uint32_t state = seed * 2654435761u + 7;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // A coarse value-noise field, bilinearly sampled, for ground and clouds.
    constexpr std::uint32_t cells = 24;
    // A 25 by 25 grid, so corner values exist up to index cells. smooth also clamps indices to
    // cells.
    std::vector<int> field((cells + 1) * (cells + 1));
    for (int& v : field)
        v = static_cast<int>(next() % 256);
    // Blends the four grid values around (fx, fy) bilinearly, so the result stays within 0..255
    // like the field.
    auto smooth = [&](double fx, double fy) {
        const auto cx = static_cast<std::uint32_t>(fx), cy = static_cast<std::uint32_t>(fy);
        const double tx = fx - cx, ty = fy - cy;
        auto at = [&](std::uint32_t x, std::uint32_t y) {
            return static_cast<double>(
                field[std::min(y, cells) * (cells + 1) + std::min(x, cells)]);
        };
        return (at(cx, cy) * (1 - tx) + at(cx + 1, cy) * tx) * (1 - ty) +
               (at(cx, cy + 1) * (1 - tx) + at(cx + 1, cy + 1) * tx) * ty;
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double n = smooth(x * cells / double(w), y * cells / double(h));
            // This second, finer sample repeats about every 114 pixels across, since 24 / 0.21 is
            // about 114.
            const double fine =
                smooth(std::fmod(x * 0.21, double(cells)), std::fmod(y * 0.17, double(cells)));
            int r, g, b;
            // n / 8 runs from 0 to 31, so the horizon falls between rows 180 and 211.
            if (y < 180 + static_cast<std::uint32_t>(n / 8)) {
                r = 100 + static_cast<int>(n / 3);
                g = 140 + static_cast<int>(n / 4);
                b = 210 - static_cast<int>(y / 6);
            } else {
                r = 70 + static_cast<int>(n / 2 + fine / 4);
                g = 60 + static_cast<int>(n / 3 + fine / 5);
                b = 40 + static_cast<int>(fine / 6);
            }
            // Walls and crates: flat faces with hard edges.
            if ((x / 97 + y / 71) % 4 == 1 && y > 160) {
                r = 150 - static_cast<int>((x % 97) / 3);
                g = 130 - static_cast<int>((y % 71) / 3);
                b = 110;
            }
            // Text-like marks along the top.
            if (y < 24 && ((x / 3) % 5 == 0 || (y / 3) % 4 == 0) && (x / 40) % 3 != 2) {
                r = g = b = 235;
            }
            // One noise value in -8..8 is shared by all three channels; green gets an extra -1..1.
            // std::clamp keeps each channel in 0..255.
            const int noise = static_cast<int>(next() % 17) - 8;
            std::uint8_t* p = layout.samples.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(std::clamp(r + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(
                std::clamp(g + noise + static_cast<int>(next() % 3) - 1, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0, 255));
            p[3] = 255;
        }
    }
    return encode_png(layout);
}

// part must lie wholly inside frame, with x + part.width ≤ frame.width and y + part.height ≤
// frame.height. Pixels are copied one by one, using frame's width as the row stride.
void paste(GreyImage& frame, const GreyImage& part, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t r = 0; r < part.height; ++r) {
        for (std::uint32_t c = 0; c < part.width; ++c) {
            frame.pixels[std::size_t{y + r} * frame.width + x + c] = part.at(c, r);
        }
    }
}

}  // namespace cq::test
