/*
 * Tests how colour samples become 8-bit grey, and the PNG grey decoder built on that conversion.
 * The scalar helpers are checked first against tabled values. Next, make_layout packs small images
 * of every colour type and bit depth, test::encode_png stores them plain and interlaced, and
 * decode_png_grey must return each pixel's tabled grey. PngGreyDecoder::open followed by
 * decode_rects must match crops taken from the whole decode. The last tests check open's size
 * limit and that damaged files are refused with a common message prefix.
 */
#include "detector/grey.hpp"
#include "detector/png_decode.hpp"

#include "fakes/test_png.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace cq {
namespace {

// Each expected value is the Rec. 709 weighted sum rounded half away from zero. For example, {255,
// 0, 0} gives 0.2126 × 255 ≈ 54.2, so 54, and {0, 0, 255} gives ≈ 18.4, so 18. The commented edge
// cases pin down both the float precision and the order of the additions.
TEST(Grey, Rec709InSinglePrecisionRoundedHalfAwayFromZero) {
    struct Case {
        std::uint8_t r, g, b, want;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {255, 255, 255, 255},
        {0, 1, 0, 1},
        {3, 0, 0, 1},
        {0, 0, 7, 1},
        {10, 20, 30, 19},
        {200, 100, 50, 118},
        {0, 14, 76, 16},   // exactly 15.5 in single
                           // precision (double
                           // gives 15.4999...)
        {3, 44, 47, 35},   // a fused multiply-add would give 35.5 -> 36
        {5, 47, 233, 52},  // summing in another order gives 51.4999... -> 51
        {8, 49, 52, 40},
        {255, 0, 0, 54},
        {0, 255, 0, 182},
        {0, 0, 255, 18},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grey_from_rgb(c.r, c.g, c.b), c.want)
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // Equal channels must give back the same value for all 256 inputs, so any drift in the
    // weights' sum shows up here.
    for (int v = 0; v < 256; ++v) {
        const auto u = static_cast<std::uint8_t>(v);
        EXPECT_EQ(grey_from_rgb(u, u, u), u) << v;
    }
}

TEST(Grey, SixteenBitSamplesRoundToEightBits) {
    // The expected values agree with v / 257 rounded to nearest: 128 / 257 ≈ 0.498 gives 0 and 129
    // / 257 ≈ 0.502 gives 1. The pairs 32767/32768, 33024/33025 and 65406/65407 sit on either side
    // of the halfway points 127.5, 128.5 and 254.5.
    const std::pair<std::uint16_t, std::uint8_t> cases[] = {
        {0, 0},       {128, 0},     {129, 1},     {257, 1},     {32767, 127}, {32768, 128},
        {33024, 128}, {33025, 129}, {65406, 254}, {65407, 255}, {65535, 255},
    };
    for (auto [v, want] : cases)
        EXPECT_EQ(reduce_16_to_8(v), want) << v;
}

// Pixels given as sample tuples (grey, grey+alpha, RGB, RGBA or palette index), repeated over
// a 7 x 5 image so that every interlace pass is partial.
struct FormatCase {
    const char* name;
    // PNG colour type as written in IHDR: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with
    // alpha.
    std::uint8_t colour_type;
    // Bits per sample: 1, 2, 4, 8 or 16. make_layout packs anything below 8 into shared bytes.
    std::uint8_t depth;
    // Cycled over the image in raster order, carrying on from the end of one row into the next.
    // Every tuple has one entry per channel of the colour type.
    std::vector<std::vector<std::uint16_t>> pixels;
    // Indexed by the same cycle as pixels, so it has as many entries as pixels.
    std::vector<std::uint8_t> want;  // grey per pixel tuple
    // Used only for colour type 3, where sample i selects palette[i].
    std::vector<std::array<std::uint8_t, 3>> palette = {};
};

// Builds the raw, unfiltered samples of a w × h image row by row, where the pixel at (x, y) is
// pixels[(y·w + x) mod count]. With 7 columns and two tuples, row 1 starts on tuple 1, so
// neighbouring rows differ.
test::PngLayout make_layout(const FormatCase& c, bool interlaced, std::uint32_t w,
                            std::uint32_t h) {
    test::PngLayout layout{w, h, c.colour_type, c.depth, interlaced, {}, c.palette};
    // Precondition: pixels is non-empty, because the channel count is taken from its first tuple.
    const std::size_t channels = c.pixels.front().size();
    for (std::uint32_t y = 0; y < h; ++y) {
        std::vector<std::uint8_t> row;
        // Bits already used in this row. It is reset for each row, so every row starts on a byte
        // boundary and its last byte is zero-padded.
        unsigned bits = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto& px = c.pixels[(y * w + x) % c.pixels.size()];
            for (std::size_t ch = 0; ch < channels; ++ch) {
                const std::uint16_t s = px[ch];
                if (c.depth == 16) {
                    std::uint8_t b[2];
                    // Copies the sample's two bytes in the order the uint16_t has in memory.
                    std::memcpy(b, &s, 2);
                    row.insert(row.end(), b, b + 2);
                } else if (c.depth == 8) {
                    row.push_back(static_cast<std::uint8_t>(s));
                } else {
                    if (bits % 8 == 0)
                        row.push_back(0);
                    // Packs sub-byte samples from the most significant bit down. At depth 2, the
                    // four samples of a byte go to shifts 6, 4, 2 and 0.
                    row.back() |= static_cast<std::uint8_t>(s << (8 - c.depth - bits % 8));
                    bits += c.depth;
                }
            }
        }
        layout.samples.insert(layout.samples.end(), row.begin(), row.end());
    }
    return layout;
}

// Entries 0 to 3 give grey 19, 118, 1 and 255, by the Rec. 709 sums tabled in the first test.
const std::vector<std::array<std::uint8_t, 3>> kPalette = {
    {10, 20, 30}, {200, 100, 50}, {0, 1, 0}, {255, 255, 255}};

// Alpha samples do not change grey: grey_alpha8 {77, 0} gives 77. The 16-bit cases go through
// reduce_16_to_8 first. For example, rgb16 {129, 0, 65535} becomes {1, 0, 255}, whose grey is
// 0.2126 + 18.41 ≈ 18.6, so 19.
std::vector<FormatCase> format_cases() {
    return {
        {"grey1", 0, 1, {{0}, {1}}, {0, 255}},
        {"grey2", 0, 2, {{0}, {1}, {2}, {3}}, {0, 85, 170, 255}},
        {"grey4", 0, 4, {{0}, {1}, {7}, {15}}, {0, 17, 119, 255}},
        {"grey8", 0, 8, {{0}, {1}, {128}, {255}}, {0, 1, 128, 255}},
        {"grey16", 0, 16, {{0}, {129}, {32896}, {33025}, {65535}}, {0, 1, 128, 129, 255}},
        {"rgb8", 2, 8, {{10, 20, 30}, {200, 100, 50}, {0, 14, 76}}, {19, 118, 16}},
        {"rgb16",
         2,
         16,
         {{2570, 5140, 7710}, {51400, 25700, 12850}, {129, 0, 65535}},
         {19, 118, 19}},
        {"palette1", 3, 1, {{0}, {1}}, {19, 118}, {kPalette[0], kPalette[1]}},
        {"palette2", 3, 2, {{0}, {1}, {2}, {3}}, {19, 118, 1, 255}, kPalette},
        {"palette4", 3, 4, {{3}, {2}, {1}, {0}}, {255, 1, 118, 19}, kPalette},
        {"palette8", 3, 8, {{1}, {0}, {3}}, {118, 19, 255}, kPalette},
        {"grey_alpha8", 4, 8, {{77, 0}, {200, 255}, {3, 128}}, {77, 200, 3}},
        {"grey_alpha16", 4, 16, {{32896, 0}, {65535, 1}, {257, 65535}}, {128, 255, 1}},
        {"rgba8", 6, 8, {{200, 100, 50, 0}, {10, 20, 30, 255}, {3, 0, 0, 9}}, {118, 19, 1}},
        {"rgba16", 6, 16, {{51400, 25700, 12850, 0}, {2570, 5140, 7710, 65535}}, {118, 19}},
    };
}

TEST(PngGrey, DecodesEveryColourTypeAndBitDepthAsStored) {
    for (const FormatCase& c : format_cases()) {
        for (bool interlaced : {false, true}) {
            const std::uint32_t w = 7, h = 5;
            // Encodes the layout and decodes the whole image. Plain and interlaced storage must
            // give identical grey.
            auto png = test::encode_png(make_layout(c, interlaced, w, h));
            auto grey = decode_png_grey(png);
            ASSERT_TRUE(grey.has_value()) << c.name << " " << interlaced << ": " << grey.error();
            ASSERT_EQ(grey->width, w);
            ASSERT_EQ(grey->height, h);
            for (std::uint32_t i = 0; i < w * h; ++i) {
                // Pixel i uses want[i mod size], the same cycle make_layout used for the tuples.
                ASSERT_EQ(grey->pixels[i], c.want[i % c.want.size()])
                    << c.name << (interlaced ? " interlaced" : "") << " pixel " << i;
            }
        }
    }
}

TEST(PngGrey, RectanglesMatchTheWholeImage) {
    // Rectangles, overlapping and clamped, from a larger interlaced RGB16 image.
    const auto all = format_cases();
    // all[6] is the rgb16 case, and its three tuples cycle over a 61 × 37 image.
    const FormatCase& c = all[6];
    for (bool interlaced : {false, true}) {
        auto png = test::encode_png(make_layout(c, interlaced, 61, 37));
        auto whole = decode_png_grey(png);
        ASSERT_TRUE(whole.has_value());
        // The third rectangle runs past the right and bottom edges, the fourth starts at the right
        // edge, and the last covers the whole image.
        const PixelRect rects[] = {
            {3, 4, 10, 6}, {5, 6, 20, 3}, {55, 30, 20, 20}, {61, 0, 5, 5}, {0, 0, 61, 37}};
        auto decoder = PngGreyDecoder::open(png);
        ASSERT_TRUE(decoder.has_value());
        auto crops = decoder->decode_rects(rects);
        ASSERT_TRUE(crops.has_value()) << crops.error();
        ASSERT_EQ(crops->size(), std::size(rects));
        for (std::size_t k = 0; k < std::size(rects); ++k) {
            const PixelRect r = rects[k];
            // Expected clamping: {55, 30, 20, 20} gives 6 × 7 (61 − 55 and 37 − 30). A rectangle
            // starting at or past the right edge is 0 × 0 whatever its height.
            const std::uint32_t cw = r.left >= 61 ? 0 : std::min(r.width, 61 - r.left);
            const std::uint32_t ch = cw == 0 ? 0 : std::min(r.height, 37 - r.top);
            const GreyImage& got = (*crops)[k];
            ASSERT_EQ(got.width, cw) << k;
            ASSERT_EQ(got.height, ch) << k;
            for (std::uint32_t y = 0; y < ch; ++y) {
                for (std::uint32_t x = 0; x < cw; ++x) {
                    // Every crop pixel must equal the whole decode at the offset position.
                    ASSERT_EQ(got.at(x, y), whole->at(r.left + x, r.top + y)) << k;
                }
            }
        }
    }
}

// Builds a file holding only the PNG signature and one IHDR chunk, with no image data and no IEND.
// Width and height are written big-endian, followed by bit depth 16, colour type 6, and zero
// compression, filter and interlace fields.
std::vector<std::uint8_t> header_only_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::vector<std::uint8_t> fields = {std::uint8_t(w >> 24),
                                              std::uint8_t(w >> 16),
                                              std::uint8_t(w >> 8),
                                              std::uint8_t(w),
                                              std::uint8_t(h >> 24),
                                              std::uint8_t(h >> 16),
                                              std::uint8_t(h >> 8),
                                              std::uint8_t(h),
                                              16,
                                              6,
                                              0,
                                              0,
                                              0};
    const auto ihdr = test::png_chunk("IHDR", fields);
    png.insert(png.end(), ihdr.begin(), ihdr.end());
    return png;
}

// Sizes are judged from the header alone: 8193 in either dimension is refused before any image
// data is looked at.
TEST(PngGrey, RefusesOversizedImagesFromTheHeader) {
    EXPECT_FALSE(PngGreyDecoder::open(header_only_png(8193, 1)).has_value());
    EXPECT_FALSE(PngGreyDecoder::open(header_only_png(1, 8193)).has_value());
    EXPECT_FALSE(PngGreyDecoder::open(header_only_png(100000, 100000)).has_value());
    // The largest allowed size is read (and then fails only for want of image data).
    auto at_limit = PngGreyDecoder::open(header_only_png(8192, 8192));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(at_limit->width(), 8192u);

    // An 8192 × 1 grey image at one bit per pixel. Its 1024 bytes of 0xA5 hold 8192 samples, and
    // the first two bits, 1 and 0, give grey 255 and 0.
    test::PngLayout wide{8192, 1, 0, 1, false, std::vector<std::uint8_t>(1024, 0xA5), {}};
    auto grey = decode_png_grey(test::encode_png(wide));
    ASSERT_TRUE(grey.has_value()) << grey.error();
    EXPECT_EQ(grey->at(0, 0), 255);
    EXPECT_EQ(grey->at(1, 0), 0);
}

TEST(PngGrey, RefusesBrokenFiles) {
    const auto all = format_cases();
    const FormatCase& c = all[5];  // rgb8
    const auto good = test::encode_png(make_layout(c, false, 40, 30));
    ASSERT_TRUE(decode_png_grey(good).has_value());

    auto flipped = good;
    flipped[good.size() - 20] ^= 0x40;  // inside the image data: checksum fails
    // IEND is the last 12 bytes: length, type and CRC, with no data.
    auto no_iend = std::vector<std::uint8_t>(good.begin(), good.end() - 12);
    // Keeps the first half of the bytes, so the file ends partway through its chunks.
    auto cut = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2);
    auto bad_signature = good;
    bad_signature[1] = 'Q';

    // all[10] is palette8, whose tuples use indices 1, 0 and 3.
    test::PngLayout bad_index = make_layout(all[10], false, 7, 5);
    bad_index.palette.resize(2);  // index 3 is used but the palette has two entries
    // all[8] is palette2, which uses indices 0 to 3. Cutting its palette to three entries makes
    // index 3 invalid in packed two-bit, interlaced rows.
    test::PngLayout bad_low_index = make_layout(all[8], true, 7, 5);
    bad_low_index.palette.resize(3);

    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"empty", {}},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
        {"signature", bad_signature},
        {"checksum", flipped},
        {"no IEND", no_iend},
        {"truncated", cut},
        {"header only", header_only_png(4, 4)},
        {"palette index", test::encode_png(bad_index)},
        {"packed palette index", test::encode_png(bad_low_index)},
    };
    for (const auto& [name, bytes] : cases) {
        auto grey = decode_png_grey(bytes);
        EXPECT_FALSE(grey.has_value()) << name;
        if (!grey) {
            // Every refusal's message must start with the same prefix, whatever the failure.
            EXPECT_TRUE(grey.error().starts_with("PNG no válido")) << grey.error();
        }
    }
}

}  // namespace
}  // namespace cq
