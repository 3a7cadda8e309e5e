#pragma once

#include "detector/grey_image.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct spng_ctx;

namespace cq {

// Larger images are refused from their header, before any pixel memory is allocated.
inline constexpr std::uint32_t kMaxPngSide = 8192;

// A rectangle of pixels; clamped to the image where it is used.
struct PixelRect {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The part of `r` inside a width × height image; an empty rectangle when nothing is.
PixelRect clamp_to_image(PixelRect r, std::uint32_t width, std::uint32_t height);

// Decodes a PNG of any colour type and bit depth in two steps: the header first (size known),
// then every row of the image, of which only the requested rectangles are converted to grey.
// The whole image is always decoded and checked (filters, checksums, chunks up to IEND), so a
// corrupt or truncated file fails even where its damage lies outside the rectangles. Samples
// are taken as stored: no gamma or colour management, transparency dropped, 16-bit samples
// rounded to 8 bits, 1/2/4-bit grey scaled to 0..255.
class PngGreyDecoder {
  public:
    static std::expected<PngGreyDecoder, std::string> open(std::span<const std::uint8_t> png);

    PngGreyDecoder(PngGreyDecoder&&) noexcept;
    PngGreyDecoder& operator=(PngGreyDecoder&&) noexcept;
    ~PngGreyDecoder();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Decodes the image (once per decoder) and returns one grey image per rectangle.
    std::expected<std::vector<GreyImage>, std::string> decode_rects(
        std::span<const PixelRect> rects);

  private:
    struct CtxFree {
        void operator()(spng_ctx* ctx) const;
    };
    PngGreyDecoder() = default;

    std::unique_ptr<spng_ctx, CtxFree> ctx_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint8_t colour_type_ = 0;
    std::uint8_t bit_depth_ = 0;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> palette_;  // RGB triples
};

// The whole image as grey.
std::expected<GreyImage, std::string> decode_png_grey(std::span<const std::uint8_t> png);

}  // namespace cq
