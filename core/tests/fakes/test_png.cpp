#include "fakes/test_png.hpp"

#include <openssl/evp.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace cq::test {
namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

void check(int rc, const char* what) {
    if (rc != 0)
        throw std::runtime_error(std::string(what) + ": " + spng_strerror(rc));
}

}  // namespace

std::vector<std::uint8_t> encode_png(const PngLayout& layout) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* c = ctx.get();
    check(spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1), "buffer");
    spng_ihdr ihdr{};
    ihdr.width = layout.width;
    ihdr.height = layout.height;
    ihdr.color_type = layout.colour_type;
    ihdr.bit_depth = layout.bit_depth;
    ihdr.interlace_method = layout.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    check(spng_set_ihdr(c, &ihdr), "IHDR");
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
    check(spng_encode_image(c, layout.samples.data(), layout.samples.size(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE),
          "encode");
    std::size_t size = 0;
    int rc = 0;
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(c, &size, &rc), &std::free);
    check(rc, "buffer");
    const auto* p = static_cast<const std::uint8_t*>(buf.get());
    return std::vector<std::uint8_t>(p, p + size);
}

std::vector<std::uint8_t> encode_grey_as_rgba_png(const GreyImage& grey) {
    PngLayout layout{grey.width, grey.height, 6, 8, false, {}, {}};
    layout.samples.reserve(grey.pixels.size() * 4);
    for (std::uint8_t v : grey.pixels) {
        layout.samples.insert(layout.samples.end(), {v, v, v, 255});
    }
    return encode_png(layout);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string png_data_url(std::span<const std::uint8_t> png) {
    return "data:image/png;base64," + base64_encode(png);
}

GreyImage make_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    GreyImage img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const std::uint32_t noise = state >> 28;  // 0..15
            const std::uint32_t base = (x * 7 / (width / 32 + 1) + y * 5 / (height / 32 + 1)) % 200;
            const std::uint32_t block = ((x / 37 + y / 23) % 3) * 20;
            img.pixels[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, base + block + noise));
        }
    }
    return img;
}

void paste(GreyImage& frame, const GreyImage& part, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t r = 0; r < part.height; ++r) {
        for (std::uint32_t c = 0; c < part.width; ++c) {
            frame.pixels[std::size_t{y + r} * frame.width + x + c] = part.at(c, r);
        }
    }
}

}  // namespace cq::test
