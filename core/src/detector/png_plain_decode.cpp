/*
 * Decodes the narrow kind of PNG described with PlainPngDecoder without the general decoder,
 * working directly on the file's bytes. plain_layout walks the chunks once, checking every CRC and
 * each chunk's place and content. decode then checks the header fields, bounds the image by the
 * amount of compressed data, joins split IDAT chunks in the scratch, and has the strict inflater
 * fill the scratch's row buffer. grey_rects checks each row's filter type, undoes the filters from
 * the top down to the lowest row any rectangle reaches, and converts the rectangles to grey. Every
 * failure returns nothing, and the scratch is trimmed after each call by keep_for.
 */
#include "detector/png_plain_decode.hpp"

#include "detector/grey.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cq {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The largest length a chunk may declare; lengths with the top bit set are refused.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

bool is_type(const std::uint8_t* p, const char (&name)[5]) {
    return std::memcmp(p, name, 4) == 0;
}

// a is the byte to the left, b the byte above and c the byte above-left. Ties go to a, then b,
// then c; for example a = 10, b = 20, c = 15 give p = 15, with distances 5, 5 and 0, so c is
// chosen.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    if (pb <= pc)
        return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Undoes one row's filter in place, where n is the row's length and bpp its bytes per pixel. Types
// 1 to 4 are Sub, Up, Average and Paeth; bytes to the left of the row count as zero, which is why
// the first bpp bytes take only the byte above. Type 0 and any other type leave the row unchanged;
// grey_rects refuses types above 4 beforehand.
void unfilter_scalar(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev,
                     std::size_t n, std::size_t bpp) {
    switch (filter) {
        case 1:
            for (std::size_t i = bpp; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - bpp]);
            break;
        case 2:
            for (std::size_t i = 0; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            break;
        case 3:
            for (std::size_t i = 0; i < bpp && i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - bpp] + prev[i]) >> 1));
            break;
        case 4:
            for (std::size_t i = 0; i < bpp && i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            for (std::size_t i = bpp; i < n; ++i)
                cur[i] =
                    static_cast<std::uint8_t>(cur[i] + paeth(cur[i - bpp], prev[i], prev[i - bpp]));
            break;
        default:
            break;
    }
}

#if defined(__SSE2__)
// Pixels of three or four bytes, one pixel per step in 16-bit lanes: each pixel depends on the
// one before it, so the gain is in doing a pixel's bytes together.
template <std::size_t Bpp>
__m128i load_pixel(const std::uint8_t* p) {
    // Only the pixel's Bpp bytes are copied into the low lane bytes, so the upper bytes are zero
    // and nothing is read past the pixel.
    std::uint32_t v = 0;
    std::memcpy(&v, p, Bpp);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <std::size_t Bpp>
void store_pixel(std::uint8_t* p, __m128i v) {
    // Writes back only Bpp bytes, so a 3-byte pixel never overwrites the next pixel's first byte.
    const auto x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, Bpp);
}

template <std::size_t Bpp>
void unfilter_pixels(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev,
                     std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    // Exact, because n is the width times Bpp; a and c start at zero because the pixel before the
    // first one counts as zero.
    const std::size_t pixels = n / Bpp;
    switch (filter) {
        case 1: {
            __m128i a = zero;
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* p = cur + i * Bpp;
                // Each pixel adds the already unfiltered pixel before it, and the byte lanes wrap
                // mod 256 as the scalar code does.
                a = _mm_add_epi8(a, load_pixel<Bpp>(p));
                store_pixel<Bpp>(p, a);
            }
            break;
        }
        case 2: {
            std::size_t i = 0;
            // Up depends on nothing in the current row, so 16 bytes can go at once, with the
            // remainder done bytewise.
            for (; i + 16 <= n; i += 16) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
                const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i), _mm_add_epi8(c, u));
            }
            for (; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
            break;
        }
        case 3: {
            const __m128i one = _mm_set1_epi8(1);
            __m128i a = zero;
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* p = cur + i * Bpp;
                const __m128i b = load_pixel<Bpp>(prev + i * Bpp);
                // (a + b) >> 1 without overflow: the rounded-up average less the lost bit.
                const __m128i avg =
                    _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
                a = _mm_add_epi8(load_pixel<Bpp>(p), avg);
                store_pixel<Bpp>(p, a);
            }
            break;
        }
        case 4: {
            __m128i a = zero;
            __m128i c = zero;
            for (std::size_t i = 0; i < pixels; ++i) {
                std::uint8_t* p = cur + i * Bpp;
                // Samples are widened to 16-bit lanes so that the differences below, from -255 to
                // 255 and up to ±510 for pc, cannot wrap.
                const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prev + i * Bpp), zero);
                // p - a = b - c, p - b = a - c, p - c = (b - c) + (a - c)
                __m128i pa = _mm_sub_epi16(b, c);
                __m128i pb = _mm_sub_epi16(a, c);
                __m128i pc = _mm_add_epi16(pa, pb);
                // max(x, -x) is the absolute value; it is exact for these ranges.
                pa = _mm_max_epi16(pa, _mm_sub_epi16(zero, pa));
                pb = _mm_max_epi16(pb, _mm_sub_epi16(zero, pb));
                pc = _mm_max_epi16(pc, _mm_sub_epi16(zero, pc));
                const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
                // Choosing a when it equals the smallest, then b, then c, keeps the scalar tie
                // order.
                const __m128i use_a = _mm_cmpeq_epi16(smallest, pa);
                const __m128i use_b = _mm_cmpeq_epi16(smallest, pb);
                const __m128i b_or_c =
                    _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
                const __m128i nearest =
                    _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, b_or_c));
                const __m128i d = _mm_unpacklo_epi8(load_pixel<Bpp>(p), zero);
                // The mask gives the sum mod 256; a stays widened for the next pixel, and the pack
                // cannot saturate because every lane is at most 255.
                a = _mm_and_si128(_mm_add_epi16(d, nearest), _mm_set1_epi16(0xFF));
                // This pixel's upper neighbour is the next pixel's upper-left one.
                c = b;
                store_pixel<Bpp>(p, _mm_packus_epi16(a, a));
            }
            break;
        }
        default:
            break;
    }
}
#endif

void unfilter_row(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                  std::size_t bpp) {
#if defined(__SSE2__)
    // Four bytes per pixel is 8-bit RGBA and three is 8-bit RGB; grey, grey+alpha and the 16-bit
    // layouts take the scalar path.
    if (bpp == 4) {
        unfilter_pixels<4>(filter, cur, prev, n);
        return;
    }
    if (bpp == 3) {
        unfilter_pixels<3>(filter, cur, prev, n);
        return;
    }
#endif
    unfilter_scalar(filter, cur, prev, n, bpp);
}

std::uint8_t sample8(const std::uint8_t* p, bool wide) {
    // PNG stores 16-bit samples most significant byte first.
    return wide ? reduce_16_to_8(static_cast<std::uint16_t>((p[0] << 8) | p[1])) : p[0];
}

// Writes the grey value of pixels x_begin to x_end - 1 of one unfiltered row. Types 0 and 4 use
// the first channel of each pixel, dropping alpha, and every other type is handled as RGB or RGBA.
// For example, 16-bit RGBA has step 2 and channels 4, so pixel x starts at byte 8x.
void grey_row(const std::uint8_t* row, std::uint8_t colour_type, bool wide, std::uint32_t x_begin,
              std::uint32_t x_end, std::uint8_t* out) {
    const std::size_t step = wide ? 2 : 1;
    switch (colour_type) {
        case 0:
        case 4: {
            const std::size_t channels = colour_type == 0 ? 1 : 2;
            for (std::uint32_t x = x_begin; x < x_end; ++x)
                *out++ = sample8(row + channels * step * x, wide);
            break;
        }
        default: {
            const std::size_t channels = colour_type == 2 ? 3 : 4;
            for (std::uint32_t x = x_begin; x < x_end; ++x) {
                const std::uint8_t* p = row + channels * step * x;
                *out++ = grey_from_rgb(sample8(p, wide), sample8(p + step, wide),
                                       sample8(p + 2 * step, wide));
            }
            break;
        }
    }
}

// The ancillary chunks the quick road reads past, each at most once. The general decoder keeps
// them only when they pass these checks (and drops them otherwise); either way the pixels are
// the same, but anything it would drop is left to it.
enum class Ancillary { kNone, kPhys, kSrgb, kGama, kChrm, kSbit, kBkgd, kTime };

// Every name outside the list maps to kNone, which plain_layout refuses.
Ancillary ancillary_kind(const std::uint8_t* type) {
    if (is_type(type, "pHYs"))
        return Ancillary::kPhys;
    if (is_type(type, "sRGB"))
        return Ancillary::kSrgb;
    if (is_type(type, "gAMA"))
        return Ancillary::kGama;
    if (is_type(type, "cHRM"))
        return Ancillary::kChrm;
    if (is_type(type, "sBIT"))
        return Ancillary::kSbit;
    if (is_type(type, "bKGD"))
        return Ancillary::kBkgd;
    if (is_type(type, "tIME"))
        return Ancillary::kTime;
    return Ancillary::kNone;
}

// The largest value a PNG four-byte integer may hold.
constexpr std::uint32_t kMaxPngInt = 0x7FFFFFFFu;
// Deflate gives at most 258 bytes for two bits of data.
constexpr std::size_t kMaxDeflateRatio = 1032;

// Channel counts for types 0, 4 and 2; any other code is taken as 4, since only type 6 reaches
// here with another value.
std::size_t channels_of(std::uint8_t colour) {
    return colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
}

// Whether the general decoder would keep this chunk as it stands, given the header.
bool ancillary_valid(Ancillary kind, std::span<const std::uint8_t> d, std::uint8_t depth,
                     std::uint8_t colour) {
    switch (kind) {
        case Ancillary::kPhys:
            // pHYs holds two four-byte values and a unit byte of 0 or 1.
            return d.size() == 9 && be32(d.data()) <= kMaxPngInt &&
                   be32(d.data() + 4) <= kMaxPngInt && d[8] <= 1;
        case Ancillary::kSrgb:
            return d.size() == 1 && d[0] <= 3;
        case Ancillary::kGama:
            return d.size() == 4 && be32(d.data()) != 0 && be32(d.data()) <= kMaxPngInt;
        case Ancillary::kChrm:
            if (d.size() != 32)
                return false;
            for (std::size_t i = 0; i < 32; i += 4) {
                if (be32(d.data() + i) > kMaxPngInt)
                    return false;
            }
            return true;
        case Ancillary::kSbit:
            // sBIT holds one byte per channel, each from 1 up to the bit depth.
            return d.size() == channels_of(colour) &&
                   std::all_of(d.begin(), d.end(),
                               [&](std::uint8_t b) { return b != 0 && b <= depth; });
        case Ancillary::kBkgd:
            // bKGD holds one 16-bit grey value for grey types and three for RGB types.
            return d.size() == (colour == 0 || colour == 4 ? 2u : 6u);
        case Ancillary::kTime:
            // Byte 2 is the month and byte 3 the day; hour, minute and second follow, with up to
            // 60 seconds. The year in bytes 0 to 1 is not checked.
            return d.size() == 7 && d[2] >= 1 && d[2] <= 12 && d[3] >= 1 && d[3] <= 31 &&
                   d[4] <= 23 && d[5] <= 59 && d[6] <= 60;
        case Ancillary::kNone:
            break;
    }
    return false;
}

// Every row's filter type is checked; rows are unfiltered only as far as a rectangle reaches,
// since unfiltering cannot fail. Nothing when a filter type is unknown.
std::optional<std::vector<GreyImage>> grey_rects(
    std::uint8_t* raw, std::uint32_t w, std::uint32_t h, std::uint8_t colour, std::uint8_t depth,
    const std::function<std::vector<PixelRect>(std::uint32_t, std::uint32_t)>& rects_for,
    const std::uint8_t* zero_row) {
    // Bytes per pixel, from 1 (8-bit grey) to 8 (16-bit RGBA); each row in raw is a filter byte
    // followed by row_bytes bytes.
    const std::size_t bpp = channels_of(colour) * depth / 8;
    const std::size_t row_bytes = std::size_t{w} * bpp;
    const std::size_t stride = row_bytes + 1;
    // Every filter byte is checked before rects_for is called or any row is unfiltered, so an
    // unknown type anywhere, even below every rectangle, returns nothing.
    for (std::size_t y = 0; y < h; ++y) {
        if (raw[y * stride] > 4)
            return std::nullopt;
    }
    std::vector<PixelRect> rects = rects_for(w, h);
    std::uint32_t rows_needed = 0;
    // An empty clamped rectangle is all zeros, so it adds nothing to rows_needed.
    for (PixelRect& r : rects) {
        r = clamp_to_image(r, w, h);
        rows_needed = std::max(rows_needed, r.top + r.height);
    }
    const std::uint8_t* prev = zero_row;
    // Rows are unfiltered strictly top-down, because each row is unfiltered against the row above
    // it once that row has been unfiltered; rows below rows_needed stay filtered.
    for (std::uint32_t y = 0; y < rows_needed; ++y) {
        std::uint8_t* row = raw + y * stride;
        unfilter_row(row[0], row + 1, prev, row_bytes, bpp);
        prev = row + 1;
    }

    std::vector<GreyImage> out;
    out.reserve(rects.size());
    for (const PixelRect& r : rects) {
        GreyImage img{r.width, r.height,
                      std::vector<std::uint8_t>(std::size_t{r.width} * r.height)};
        for (std::uint32_t y = 0; y < r.height; ++y) {
            grey_row(raw + std::size_t{r.top + y} * stride + 1, colour, depth == 16, r.left,
                     r.left + r.width, img.pixels.data() + std::size_t{y} * r.width);
        }
        out.push_back(std::move(img));
    }
    return out;
}

// The chunks of a file the quick road takes, found and checked.
struct PlainLayout {
    const std::uint8_t* ihdr = nullptr;
    std::vector<std::span<const std::uint8_t>> idat;
};

std::optional<PlainLayout> plain_layout(std::span<const std::uint8_t> png) {
    const std::uint8_t* p = png.data();
    const std::size_t size = png.size();
    // 33 bytes is the signature plus a header chunk of 12 bytes of framing and 13 of data.
    if (size < 8 + 25 || std::memcmp(p, kSignature, 8) != 0)
        return std::nullopt;

    // IHDR; ancillary chunks; one run of IDAT; tIME; IEND, and nothing after it. Every CRC
    // checked.
    PlainLayout layout;
    std::size_t at = 8;
    std::size_t chunk_index = 0;
    std::uint32_t seen = 0;  // one bit per ancillary kind
    bool after_idat = false;
    for (bool ended = false; !ended; ++chunk_index) {
        // at never exceeds size, because each step advances by length + 12, which the length check
        // keeps within the bytes left.
        if (size - at < 12)
            return std::nullopt;
        const std::uint32_t length = be32(p + at);
        if (length > kMaxChunkLength || length > size - at - 12)
            return std::nullopt;
        const std::uint8_t* type = p + at + 4;
        const std::uint8_t* data = type + 4;
        // The CRC covers the type and data; the four bytes after the data hold it.
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != be32(data + length))
            return std::nullopt;
        const std::span<const std::uint8_t> body(data, length);
        if (chunk_index == 0) {
            if (!is_type(type, "IHDR") || length != 13)
                return std::nullopt;
            layout.ihdr = data;
        } else if (is_type(type, "IDAT")) {
            // Image data comes in one run of chunks.
            if (length == 0 || after_idat)
                return std::nullopt;
            layout.idat.push_back(body);
        } else if (is_type(type, "IEND")) {
            if (length != 0 || layout.idat.empty())
                return std::nullopt;
            ended = true;
        } else {
            const Ancillary kind = ancillary_kind(type);
            const std::uint32_t bit = 1u << static_cast<unsigned>(kind);
            // Only tIME may follow the image data. A second chunk of the same kind fails the seen
            // test, and a repeated IHDR counts as kNone.
            const bool placed = layout.idat.empty() || kind == Ancillary::kTime;
            if (kind == Ancillary::kNone || !placed || (seen & bit) != 0 ||
                !ancillary_valid(kind, body, layout.ihdr[8], layout.ihdr[9])) {
                return std::nullopt;
            }
            seen |= bit;
            after_idat = !layout.idat.empty();
        }
        at += std::size_t{length} + 12;
    }
    // Bytes after IEND are refused.
    if (at != size)
        return std::nullopt;
    return layout;
}

}  // namespace

std::size_t PngScratch::retained_bytes() const {
    // The inflater's own state is not counted.
    return idat_.capacity() + rows_size_ + zero_row_.capacity();
}

void PngScratch::keep_for(std::size_t idat_bytes, std::size_t rows_bytes, std::size_t row_bytes) {
    // Each buffer is released when it is more than twice what this frame needed. For example, 16
    // MiB of rows is freed after a 7 MiB frame but kept after a 9 MiB one; an idat_bytes of 0, for
    // a single IDAT, frees any joined buffer.
    if (idat_.capacity() > 2 * idat_bytes)
        std::vector<std::uint8_t>().swap(idat_);
    if (rows_size_ > 2 * rows_bytes) {
        rows_.reset();
        rows_size_ = 0;
    }
    if (zero_row_.capacity() > 2 * row_bytes)
        std::vector<std::uint8_t>().swap(zero_row_);
}

std::optional<std::vector<GreyImage>> PlainPngDecoder::decode(
    std::span<const std::uint8_t> png,
    const std::function<std::vector<PixelRect>(std::uint32_t, std::uint32_t)>& rects_for,
    PngScratch& scratch, std::uint32_t& width, std::uint32_t& height) {
    const std::optional<PlainLayout> layout = plain_layout(png);
    if (!layout)
        return std::nullopt;
    const std::uint8_t* ihdr = layout->ihdr;
    const std::uint32_t w = be32(ihdr);
    const std::uint32_t h = be32(ihdr + 4);
    const std::uint8_t depth = ihdr[8];
    const std::uint8_t colour = ihdr[9];
    // Header layout: width, height, bit depth, colour type, then the compression, filter and
    // interlace methods, all three of which must be 0.
    if (w == 0 || h == 0 || w > kMaxPngSide || h > kMaxPngSide)
        return std::nullopt;
    if (depth != 8 && depth != 16)
        return std::nullopt;
    if (colour != 0 && colour != 2 && colour != 4 && colour != 6)
        return std::nullopt;
    if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return std::nullopt;

    const std::size_t bpp = channels_of(colour) * depth / 8;
    const std::size_t row_bytes = std::size_t{w} * bpp;
    const std::size_t stride = row_bytes + 1;
    const std::size_t raw_size = stride * h;

    std::size_t compressed = 0;
    for (auto part : layout->idat)
        compressed += part.size();
    // A header claiming more than the data can hold is left to the general decoder before any
    // row is allocated (it fails such a file without allocating its size either).
    if (raw_size > kMaxQuickRoadRows || raw_size / kMaxDeflateRatio > compressed)
        return std::nullopt;

    // The zlib stream, whole: header, every block, and its Adler-32 checksum; it must give
    // exactly the image's bytes and end exactly where the image data ends.
    std::span<const std::uint8_t> stream = layout->idat.front();
    // A single IDAT is inflated straight from the file; a split one is joined in the scratch,
    // whose capacity is kept between frames.
    if (layout->idat.size() > 1) {
        scratch.idat_.clear();
        scratch.idat_.reserve(compressed);
        for (auto part : layout->idat)
            scratch.idat_.insert(scratch.idat_.end(), part.begin(), part.end());
        stream = scratch.idat_;
    }
    if (scratch.rows_size_ < raw_size) {
        // The old buffer is freed before the larger one is taken, so both are never held at once.
        scratch.rows_.reset();
        scratch.rows_ = std::make_unique_for_overwrite<std::uint8_t[]>(raw_size);
        scratch.rows_size_ = raw_size;
    }
    std::uint8_t* raw = scratch.rows_.get();
    const bool inflated = scratch.inflater_.inflate(stream, std::span(raw, raw_size)) ==
                          StrictInflater::Result::inflated;
    // The all-zero row serves as the row above the first row. It only grows, and nothing writes to
    // it, so a longer one left from an earlier frame stays all zero.
    if (scratch.zero_row_.size() < row_bytes)
        scratch.zero_row_.assign(row_bytes, 0);
    std::optional<std::vector<GreyImage>> out;
    if (inflated)
        out = grey_rects(raw, w, h, colour, depth, rects_for, scratch.zero_row_.data());
    // Trimming happens whether or not this frame decoded, using the sizes this frame needed.
    scratch.keep_for(layout->idat.size() > 1 ? compressed : 0, raw_size, row_bytes);
    if (out) {
        // The size is reported only with pixels; on failure width and height are left as they
        // were.
        width = w;
        height = h;
    }
    return out;
}

}  // namespace cq
