/*
 * Decodes a PNG with libspng into grey rectangles in two calls: open reads the header and palette
 * and records the image's geometry, then decode_rects drives the decoder row by row over the whole
 * image. Rows inside a requested rectangle are copied into buffers of their own as the decoder
 * reaches them, and the other rows pass through one scratch row. Palette indices are checked
 * against the palette as each row arrives. Once the image and its trailing chunks have decoded
 * without error the context is freed, so a decoder gives its pixels once; each rectangle is then
 * converted to 8-bit grey from the kept rows. decode_png_grey chains both calls for the whole
 * image.
 */
#include "detector/png_decode.hpp"

#include "detector/grey.hpp"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace cq {

// The left and top edges are clamped first so that `width - r.left` cannot wrap; for a 100-wide
// image, left 90 and width 20 give width 10, while left 120 becomes 100 and gives width 0, which
// empties the rectangle.
PixelRect clamp_to_image(PixelRect r, std::uint32_t width, std::uint32_t height) {
    r.left = std::min(r.left, width);
    r.top = std::min(r.top, height);
    r.width = std::min(r.width, width - r.left);
    r.height = std::min(r.height, height - r.top);
    if (r.width == 0 || r.height == 0)
        r = PixelRect{};
    return r;
}
namespace {

// Ancillary chunks (text, profiles) never need more than this; the pixels are not counted.
constexpr std::size_t kChunkCacheLimit = 8u << 20;
// Marks a row that no rectangle covers: it is decoded into the scratch row and then dropped.
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// Marks a row that a rectangle covers but the decoder has not reached yet; on first arrival it is
// replaced by its slot number. One below kNoSlot so that it never collides with a real slot
// number.
constexpr std::uint32_t kWantedRow = kNoSlot - 1;

// The colour-type codes as the PNG header stores them.
enum ColourType : std::uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

std::string png_error(int rc) {
    return fmt::format("PNG no válido: {}", spng_strerror(rc));
}

std::uint16_t sample16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);  // the decoder hands out host byte order
    return v;
}

// The x-th packed sample of a row of 1-, 2- or 4-bit samples, most significant bits first.
unsigned packed_sample(const std::uint8_t* row, std::uint32_t x, unsigned depth) {
    // Example: at depth 2, x = 5 gives per_byte 4, byte 1 and shift 8 - 2 × 2 = 4, so the result
    // is bits 5..4 of row[1].
    const unsigned per_byte = 8 / depth;
    const unsigned shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1u);
}

}  // namespace

void PngGreyDecoder::CtxFree::operator()(spng_ctx* ctx) const {
    spng_ctx_free(ctx);
}

PngGreyDecoder::PngGreyDecoder(PngGreyDecoder&&) noexcept = default;
PngGreyDecoder& PngGreyDecoder::operator=(PngGreyDecoder&&) noexcept = default;
PngGreyDecoder::~PngGreyDecoder() = default;

std::expected<PngGreyDecoder, std::string> PngGreyDecoder::open(std::span<const std::uint8_t> png) {
    PngGreyDecoder d;
    // The context is owned by ctx_ from here on, so every early return below frees it.
    d.ctx_.reset(spng_ctx_new(0));
    if (!d.ctx_)
        return std::unexpected("PNG no válido: sin memoria para el decodificador");
    spng_ctx* ctx = d.ctx_.get();
    // Wider or taller images are refused here from the header alone, before any pixel memory
    // exists.
    int rc = spng_set_image_limits(ctx, kMaxPngSide, kMaxPngSide);
    // The decoder refuses a chunk limit above the cache limit, so a file larger than the cache
    // limit raises it to its own size.
    const std::size_t chunk_limit = std::max<std::size_t>(png.size(), 1);
    if (rc == 0)
        rc = spng_set_chunk_limits(ctx, chunk_limit, std::max(chunk_limit, kChunkCacheLimit));
    if (rc == 0)
        rc = spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    if (rc == 0)
        rc = spng_get_ihdr(ctx, &ihdr);
    std::size_t image_bytes = 0;
    if (rc == 0)
        rc = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &image_bytes);
    if (rc != 0)
        return std::unexpected(png_error(rc));

    d.width_ = ihdr.width;
    d.height_ = ihdr.height;
    d.colour_type_ = ihdr.color_type;
    d.bit_depth_ = ihdr.bit_depth;
    // The decoder's size for the image in its stored layout, divided by the height, is the size of
    // one row; every row buffer below has this size.
    d.row_bytes_ = image_bytes / ihdr.height;
    // Only palette images need the palette; it is flattened to RGB triples so that index i starts
    // at byte 3 × i.
    if (d.colour_type_ == kPalette) {
        spng_plte plte{};
        rc = spng_get_plte(ctx, &plte);
        if (rc != 0)
            return std::unexpected(png_error(rc));
        d.palette_.reserve(plte.n_entries * 3);
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            d.palette_.push_back(plte.entries[i].red);
            d.palette_.push_back(plte.entries[i].green);
            d.palette_.push_back(plte.entries[i].blue);
        }
    }
    return d;
}

std::expected<std::vector<GreyImage>, std::string> PngGreyDecoder::decode_rects(
    std::span<const PixelRect> wanted) {
    if (!ctx_)
        return std::unexpected("PNG no válido: la imagen ya se decodificó");
    spng_ctx* ctx = ctx_.get();

    // Clamped copies, so each output image has exactly the size of its clamped rectangle, and an
    // empty one when the rectangle lies outside the image.
    std::vector<PixelRect> rects(wanted.begin(), wanted.end());
    for (PixelRect& r : rects) {
        r = clamp_to_image(r, width_, height_);
    }

    // Rows inside a rectangle keep their own buffer (interlaced passes return to a row several
    // times), taken when the decoder first reaches the row, so memory follows the image data
    // rather than its header; every other row goes through one scratch buffer.
    std::vector<std::uint32_t> slot_of_row(height_, kNoSlot);
    // Overlapping rectangles simply mark the same rows again; clamping keeps top + height within
    // the image height.
    for (const PixelRect& r : rects)
        std::fill_n(slot_of_row.begin() + r.top, r.height, kWantedRow);
    std::uint32_t slots = 0;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> scratch(row_bytes_);

    const unsigned depth = bit_depth_;
    const std::size_t palette_size = palette_.size() / 3;
    // Only a palette with fewer entries than the depth can address can be indexed out of range;
    // for example, depth 8 with 200 entries lets the values 200..255 through.
    const bool check_indices = colour_type_ == kPalette && palette_size < (1u << depth);

    // Progressive decoding gives the image one row at a time through spng_decode_row, in the order
    // the file stores the rows, including the interlaced passes.
    int rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    while (rc == 0) {
        spng_row_info info{};
        rc = spng_get_row_info(ctx, &info);
        if (rc != 0)
            break;
        // A reference, so that the slot assigned below is what later passes over this row and the
        // output loop see.
        std::uint32_t& slot = slot_of_row[info.row_num];
        if (slot == kWantedRow) {
            // Slots are numbered in the order rows first arrive, and the buffer grows by one
            // zeroed row each time. buf is computed only after this step, because the resize can
            // move the storage.
            slot = slots++;
            rows.resize(std::size_t{slots} * row_bytes_);
        }
        std::uint8_t* buf = slot == kNoSlot
                                ? scratch.data()
                                : rows.data() + static_cast<std::size_t>(slot) * row_bytes_;
        rc = spng_decode_row(ctx, buf, row_bytes_);
        if ((rc == 0 || rc == SPNG_EOI) && check_indices) {
            // Buffers only ever hold zeros or decoded indices, so checking the whole row is
            // exact even for an interlaced pass that filled part of it.
            for (std::uint32_t x = 0; x < width_; ++x) {
                const unsigned index = depth == 8 ? buf[x] : packed_sample(buf, x, depth);
                if (index >= palette_size) {
                    return std::unexpected("PNG no válido: índice de paleta fuera de rango");
                }
            }
        }
    }
    // The loop ends on the decoder's end-of-image code or on an error; anything other than the end
    // of the image is reported as an error.
    if (rc != SPNG_EOI)
        return std::unexpected(png_error(rc));
    // The chunks after the image, up to IEND, must be intact as well.
    rc = spng_decode_chunks(ctx);
    if (rc != 0)
        return std::unexpected(png_error(rc));
    // Freeing the context here is what makes a second call fail with the "already decoded" error.
    ctx_.reset();

    std::vector<GreyImage> out;
    out.reserve(rects.size());
    for (const PixelRect& r : rects) {
        GreyImage img{r.width, r.height,
                      std::vector<std::uint8_t>(std::size_t{r.width} * r.height)};
        std::uint8_t* o = img.pixels.data();
        for (std::uint32_t y = r.top; y < r.top + r.height; ++y) {
            // Every row of a clamped rectangle was marked and then reached, so its slot is a real
            // one and never kNoSlot here.
            const std::uint8_t* row = rows.data() + std::size_t{slot_of_row[y]} * row_bytes_;
            const std::uint32_t x_end = r.left + r.width;
            switch (colour_type_) {
                case kGrey:
                    for (std::uint32_t x = r.left; x < x_end; ++x) {
                        *o++ = depth == 16  ? reduce_16_to_8(sample16(row + 2 * x))
                               : depth == 8 ? row[x]
                                            : scale_low_depth(packed_sample(row, x, depth), depth);
                    }
                    break;
                case kGreyAlpha:
                    // Only the grey sample of each grey+alpha pair is used; at depth 16 a pixel
                    // spans 4 bytes, and at depth 8 it spans 2.
                    for (std::uint32_t x = r.left; x < x_end; ++x) {
                        *o++ = depth == 16 ? reduce_16_to_8(sample16(row + 4 * x)) : row[2 * x];
                    }
                    break;
                case kPalette:
                    for (std::uint32_t x = r.left; x < x_end; ++x) {
                        // Indices beyond the palette were refused while decoding, so 3 × i stays
                        // inside palette_.
                        const unsigned i = depth == 8 ? row[x] : packed_sample(row, x, depth);
                        const std::uint8_t* c = palette_.data() + 3 * i;
                        *o++ = grey_from_rgb(c[0], c[1], c[2]);
                    }
                    break;
                case kRgb:
                case kRgba: {
                    // Only the colour channels are read; alpha is skipped by the stride.
                    const unsigned channels = colour_type_ == kRgb ? 3 : 4;
                    if (depth == 8) {
                        for (std::uint32_t x = r.left; x < x_end; ++x) {
                            const std::uint8_t* p = row + channels * x;
                            *o++ = grey_from_rgb(p[0], p[1], p[2]);
                        }
                    } else {
                        for (std::uint32_t x = r.left; x < x_end; ++x) {
                            const std::uint8_t* p = row + 2 * channels * x;
                            *o++ = grey_from_rgb(reduce_16_to_8(sample16(p)),
                                                 reduce_16_to_8(sample16(p + 2)),
                                                 reduce_16_to_8(sample16(p + 4)));
                        }
                    }
                    break;
                }
                default:
                    // Reached only for colour-type codes outside the five listed above.
                    return std::unexpected("PNG no válido: tipo de color desconocido");
            }
        }
        out.push_back(std::move(img));
    }
    return out;
}

std::expected<GreyImage, std::string> decode_png_grey(std::span<const std::uint8_t> png) {
    auto decoder = PngGreyDecoder::open(png);
    if (!decoder)
        return std::unexpected(std::move(decoder.error()));
    // A single rectangle covering the whole image, so decode_rects returns exactly one image and
    // front() exists.
    const PixelRect whole{0, 0, decoder->width(), decoder->height()};
    auto images = decoder->decode_rects(std::span(&whole, 1));
    if (!images)
        return std::unexpected(std::move(images.error()));
    return std::move(images->front());
}

}  // namespace cq
