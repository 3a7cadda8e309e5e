// The quick road for plain screenshots against the general decoder (libspng, every row): same
// verdicts, same pixels, same detector scores bit for bit.
#include "detector/png_plain_decode.hpp"
#include "detector/detector_core.hpp"
#include "detector/image_pipeline.hpp"
#include "detector/png_decode.hpp"

#include "fakes/deflate_writer.hpp"
#include "fakes/test_png.hpp"
#include "support/resident_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace cq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The detector's rectangles for a 16:9 image; for other sizes the whole image, a part and an
// empty one (the decoders clamp them alike).
std::vector<PixelRect> rects_for(std::uint32_t w, std::uint32_t h) {
    // A 16:9 image gets the detector's two regions. Other sizes, 7 × 5 for example, get {0, 0, 7,
    // 5}, then {2, 2, 8, 5}, which the decoders clamp to 5 × 3, then {7, 0, 3, 3}, which starts at
    // the right edge and clamps to empty.
    if (has_detector_aspect(w, h))
        return {crop_rect(w, h, kRegionA), crop_rect(w, h, kRegionB)};
    return {{0, 0, w, h}, {w / 3, h / 2, w / 2 + 5, h}, {w, 0, 3, 3}};
}

// A default-constructed Verdict means refused: ok is false and there are no crops. Each failure
// path returns it as {}.
struct Verdict {
    bool ok = false;
    std::vector<GreyImage> crops;
};

Verdict general_decode(const Bytes& png) {
    auto d = PngGreyDecoder::open(png);
    if (!d)
        return {};
    // The rectangles come from the header's size through rects_for, the same callback the quick
    // road is given.
    auto crops = d->decode_rects(rects_for(d->width(), d->height()));
    if (!crops)
        return {};
    return {true, std::move(*crops)};
}

// Whenever the quick road answers, the general decoder accepts the file and gives the same
// pixels; where the quick road declines, the general decoder decides. Returns whether the
// quick road answered.
bool quick_road_agrees(const Bytes& png, const std::string& what, PngScratch& scratch) {
    std::uint32_t w = 0, h = 0;
    // Fills w and h from the header and asks rects_for for the rectangles. The scratch carries
    // buffers over from earlier calls, so callers reuse one to exercise that.
    auto quick = PlainPngDecoder::decode(png, rects_for, scratch, w, h);
    const Verdict general = general_decode(png);
    if (quick) {
        EXPECT_TRUE(general.ok) << what;
        // The crop vectors are compared whole, sizes and pixels, in the order rects_for gave them.
        EXPECT_TRUE(*quick == general.crops) << what;
    }
    return quick.has_value();
}

// Scanlines of random stored bytes with the given filter per row (-1: rows cycle through all
// five). Unfiltering is a bijection, so any bytes make a valid image.
Bytes random_scanlines(std::uint32_t w, std::uint32_t h, std::size_t bpp, int filter,
                       std::uint32_t seed) {
    // Each image is reproducible from its seed.
    std::mt19937 rng(seed);
    const std::size_t row = std::size_t{w} * bpp;
    Bytes out;
    out.reserve((row + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The filter byte is a fixed type, or y mod 5 so that rows cycle through None, Sub, Up,
        // Average and Paeth.
        out.push_back(static_cast<std::uint8_t>(filter < 0 ? y % 5 : filter));
        // Runs of one value among the noise, so filters see both.
        std::uint8_t run = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < row; ++i) {
            // On average, one byte in four starts a new run value.
            if (rng() % 4 == 0)
                run = static_cast<std::uint8_t>(rng());
            out.push_back(run);
        }
    }
    return out;
}

std::size_t bytes_per_pixel(std::uint8_t colour, std::uint8_t depth) {
    // Channels per colour type: 0 gives 1, 4 gives 2, 2 gives 3, and anything else 4. At depth 8
    // or 16 the result is whole bytes; RGBA at depth 16, for example, is 8.
    const std::size_t channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
    return channels * depth / 8;
}

TEST(PlainPng, EveryLayoutFilterAndSizeDecodesAsTheGeneralDecoderDoes) {
    PngScratch scratch;  // shared across sizes, as the detector shares it across frames
    struct Size {
        std::uint32_t w, h;
    };
    // 64 × 36 and 960 × 540 are 16:9 and the others are not, so both kinds of rectangle set are
    // exercised.
    const Size sizes[] = {{1, 1}, {7, 5}, {64, 36}, {33, 200}, {960, 540}};
    std::uint32_t seed = 1;
    for (std::uint8_t colour : {0, 2, 4, 6}) {
        for (std::uint8_t depth : {8, 16}) {
            for (const Size& s : sizes) {
                if (s.w == 960 && (depth == 16 || colour < 2))
                    continue;  // the full-size frame in the layouts a capture engine writes
                for (int filter = -1; filter <= 4; ++filter) {
                    test::RawPng raw;
                    raw.width = s.w;
                    raw.height = s.h;
                    raw.colour_type = colour;
                    raw.bit_depth = depth;
                    raw.scanlines =
                        random_scanlines(s.w, s.h, bytes_per_pixel(colour, depth), filter, seed++);
                    // Filter-2 images are split into IDAT chunks of 100 bytes, so both decoders
                    // must join the stream across chunk boundaries. The others use chunks of up to
                    // 1 MiB.
                    raw.idat_size = filter == 2 ? 100 : 1u << 20;  // many chunks, or one
                    const std::string what = "colour " + std::to_string(colour) + " depth " +
                                             std::to_string(depth) + " " + std::to_string(s.w) +
                                             "x" + std::to_string(s.h) + " filter " +
                                             std::to_string(filter);
                    // The quick road must take every one of these layouts, not merely agree
                    // whenever it answers.
                    EXPECT_TRUE(quick_road_agrees(test::build_png(raw), what, scratch)) << what;
                }
            }
        }
    }
}

TEST(PlainPng, EncoderWrittenImagesAndOtherLayouts) {
    PngScratch scratch;
    auto scene = test::make_scene(960, 540, 3);
    // A scene written by the test encoder as RGBA must go the quick way.
    EXPECT_TRUE(quick_road_agrees(test::encode_grey_as_rgba_png(scene), "scene", scratch));
    // Palette, low bit depths and interlacing are left to the general decoder.
    test::PngLayout palette{16, 9, 3, 8, false, Bytes(16 * 9, 1), {{1, 2, 3}, {200, 100, 0}}};
    // Four-bit grey packs two pixels per byte, so 16 pixels take 8 bytes per row.
    test::PngLayout low{16, 9, 0, 4, false, Bytes(8 * 9, 0x5A), {}};
    test::PngLayout interlaced{16, 9, 2, 8, true, Bytes(16 * 9 * 3, 77), {}};
    for (const auto* layout : {&palette, &low, &interlaced}) {
        const auto png = test::encode_png(*layout);
        // Each of these must be declined by the quick road yet accepted by the general decoder.
        EXPECT_FALSE(quick_road_agrees(png, "other layout", scratch));
        EXPECT_TRUE(general_decode(png).ok);
    }
}

// A plain 64 x 36 RGBA image from its scanlines, with one change made before compressing.
Bytes plain_png(const std::function<void(test::RawPng&)>& change = {}) {
    // The fixed seed 99 gives every call the same scanlines, so a damaged variant differs from the
    // good file only by its change.
    test::RawPng raw;
    raw.width = 64;
    raw.height = 36;
    raw.scanlines = random_scanlines(64, 36, 4, -1, 99);
    if (change)
        change(raw);
    return test::build_png(raw);
}

// Rewrites the CRC of the chunk that starts at `at` after its data was changed.
void fix_crc(Bytes& png, std::size_t at) {
    // Reads the chunk's big-endian data length. The type follows at at + 4 and the data at at + 8.
    const std::uint32_t n = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                            (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    // Rebuilding the chunk from its type and current data yields a fresh CRC in its last 4 bytes.
    // Those bytes overwrite the old CRC, which sits right after the data.
    const Bytes again = test::png_chunk(reinterpret_cast<const char*>(&png[at + 4]),
                                        std::span<const std::uint8_t>(png.data() + at + 8, n));
    std::copy(again.end() - 4, again.end(), png.begin() + at + 8 + n);
}

TEST(PlainPng, DamagedFilesGetTheGeneralDecodersVerdict) {
    const Bytes good = plain_png();
    constexpr std::size_t kIhdr = 8;       // where the IHDR chunk starts
    // The IHDR chunk is 25 bytes long: 4 of length, 4 of type, 13 of data and 4 of CRC.
    constexpr std::size_t kIdat = 8 + 25;  // the first IDAT chunk
    // IEND is the last 12 bytes, so the chunk before it ends at iend.
    const std::size_t iend = good.size() - 12;
    auto edited = [&](const std::function<void(Bytes&)>& edit) {
        Bytes png = good;
        edit(png);
        return png;
    };
    // Sets one IHDR data byte, where offset 0 is the first width byte, then rewrites the CRC so
    // that only the field's value is wrong.
    auto ihdr_field = [&](std::size_t offset, std::uint8_t value) {
        return edited([&](Bytes& p) {
            p[kIhdr + 8 + offset] = value;
            fix_crc(p, kIhdr);
        });
    };
    struct Case {
        const char* what;
        Bytes png;
        bool general_accepts;
    };
    const std::uint8_t text[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    // 35 × (64 × 4 + 1) is the filter byte of the last of 36 rows. iend − 5 is the last data byte
    // before IEND, the end of the zlib stream's Adler-32. kIhdr + 21 is the first IHDR CRC byte.
    // IHDR offsets 3, 8, 9, 10 and 12 are the low width byte (width 64 fits in it), bit depth,
    // colour type, compression and interlace method.
    const Case cases[] = {
        {"intact", good, true},
        {"filter type 5 in the last row",
         plain_png([](test::RawPng& r) { r.scanlines[35 * (64 * 4 + 1)] = 5; }), false},
        {"filter type 5 in the first row", plain_png([](test::RawPng& r) { r.scanlines[0] = 5; }),
         false},
        {"one byte of image data short", plain_png([](test::RawPng& r) { r.scanlines.pop_back(); }),
         false},
        {"Adler-32 wrong", edited([&](Bytes& p) {
             p[iend - 5] ^= 1;
             fix_crc(p, kIdat);
         }),
         false},
        {"compressed data wrong", edited([&](Bytes& p) {
             p[kIdat + 8 + 40] ^= 0xFF;
             fix_crc(p, kIdat);
         }),
         false},
        {"zlib header wrong", edited([&](Bytes& p) {
             // Replaces the zlib header's first byte. The CRC is rewritten so that only zlib can
             // notice the change.
             p[kIdat + 8] = 0x79;
             fix_crc(p, kIdat);
         }),
         false},
        {"IDAT CRC", edited([&](Bytes& p) { p[iend - 1] ^= 1; }), false},
        {"IHDR CRC", edited([&](Bytes& p) { p[kIhdr + 21] ^= 1; }), false},
        {"IEND CRC", edited([&](Bytes& p) { p.back() ^= 1; }), false},
        {"no IEND", Bytes(good.begin(), good.end() - 12), false},
        {"cut in the image data", Bytes(good.begin(), good.begin() + kIdat + 60), false},
        {"signature", edited([](Bytes& p) { p[0] = 0x88; }), false},
        {"width 0", ihdr_field(3, 0), false},
        {"bit depth 3", ihdr_field(8, 3), false},
        {"colour type 5", ihdr_field(9, 5), false},
        {"compression 1", ihdr_field(10, 1), false},
        {"interlace 2", ihdr_field(12, 2), false},
        {"a text chunk before the image data", plain_png([&](test::RawPng& r) {
             r.before_idat.push_back(test::png_chunk("tEXt", text));
         }),
         true},
    };
    PngScratch scratch;
    for (const Case& c : cases) {
        // Each case fixes the general decoder's verdict. The quick road may decline any damaged
        // file, but it must not accept one the general decoder refuses, and it must take the
        // intact file.
        EXPECT_EQ(general_decode(c.png).ok, c.general_accepts) << c.what;
        const bool quick = quick_road_agrees(c.png, c.what, scratch);
        if (std::string(c.what) == "intact") {
            EXPECT_TRUE(quick);
        }
    }
}

TEST(PlainPng, RandomDamageNeverChangesAVerdict) {
    const Bytes good = plain_png();
    // With a fixed seed, a failing iteration can be replayed from its number.
    std::mt19937 rng(20261213);
    PngScratch scratch;
    for (int i = 0; i < 3000; ++i) {
        Bytes png = good;
        // One to three edits per file, each one of: flip one bit, overwrite a byte, truncate, or
        // insert a byte.
        const int damage = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < damage; ++k) {
            switch (rng() % 4) {
                case 0:
                    png[rng() % png.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 1:
                    png[rng() % png.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 2:
                    // This can truncate to zero bytes. The empty check below then stops, which
                    // also keeps rng() % png.size() from dividing by zero.
                    png.resize(rng() % png.size());
                    break;
                default:
                    png.insert(png.begin() + static_cast<std::ptrdiff_t>(rng() % png.size()),
                               static_cast<std::uint8_t>(rng()));
                    break;
            }
            if (png.empty())
                break;
        }
        // Only agreement is checked: the quick road may decline, but any answer it gives must
        // match the general decoder's.
        quick_road_agrees(png, "damage " + std::to_string(i), scratch);
    }
}

TEST(PlainPng, DetectorScoresAreBitForBitThoseOfTheWholeFrameDecode) {
    auto templates = load_detector_templates();
    ASSERT_TRUE(templates);
    // Variant 0 is the bare scene; variants 1 and 2 carry template a or b pasted in, so scores are
    // compared with and without a template present.
    for (int variant = 0; variant < 3; ++variant) {
        GreyImage frame = test::make_scene(960, 540, 11 + variant);
        if (variant == 1)
            test::paste(frame, templates->a, 57, 424);
        if (variant == 2)
            test::paste(frame, templates->b, 808, 229);
        const Bytes png = test::encode_grey_as_rgba_png(frame);
        ScreenshotDecoder decoder;
        // The quick side: the file goes through ScreenshotDecoder as a data URL and is scored on
        // its crops. The other side is score_frame on the general decoder's whole frame.
        auto crops = decoder.decode(test::png_data_url(png));
        ASSERT_TRUE(crops) << crops.error();
        const FrameScore quick = score_screenshot(*crops, *templates);
        auto whole = decode_png_grey(png);
        ASSERT_TRUE(whole);
        const FrameScore general = score_frame(*whole, *templates);
        EXPECT_EQ(quick.hit, general.hit) << variant;
        for (auto [q, g] : {std::pair{quick.score_a, general.score_a},
                            std::pair{quick.score_b, general.score_b}}) {
            ASSERT_EQ(q.has_value(), g.has_value()) << variant;
            if (q) {
                // memcmp compares the floats' bits, so values that compare equal but differ in
                // bits, such as 0 and −0, still fail.
                EXPECT_EQ(std::memcmp(&*q, &*g, sizeof(float)), 0) << variant;
            }
        }
    }
}

// Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

Bytes be32_bytes(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// A PNG's chunks laid out again: IHDR, `before`, its image data in IDAT chunks of `idat_size`
// bytes with `between` after the first one, `after`, IEND.
Bytes relayout(const Bytes& png, std::size_t idat_size, const std::vector<Bytes>& before,
               const std::vector<Bytes>& after, const std::vector<Bytes>& between = {}) {
    // Keeps only the input's IHDR chunk and its IDAT data joined into one stream. Every other
    // chunk is dropped, IEND included, and IEND is rebuilt at the end.
    Bytes ihdr;
    Bytes stream;
    // Walks the chunks after the 8-byte signature. Each takes 12 + n bytes: length, type, n data
    // bytes, CRC.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t n = be32(&png[at]);
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        if (type == "IHDR")
            ihdr.assign(png.begin() + at, png.begin() + at + 12 + n);
        if (type == "IDAT")
            stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
        at += 12 + n;
    }
    Bytes out(png.begin(), png.begin() + 8);
    auto append = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    append(ihdr);
    for (const Bytes& c : before)
        append(c);
    // Cuts the stream into pieces of idat_size bytes. If it fits in one piece, `between` simply
    // follows the only IDAT chunk.
    for (std::size_t at = 0; at < stream.size(); at += idat_size) {
        const std::size_t n = std::min(idat_size, stream.size() - at);
        append(test::png_chunk("IDAT", std::span(stream).subspan(at, n)));
        if (at == 0) {
            for (const Bytes& c : between)
                append(c);
        }
    }
    for (const Bytes& c : after)
        append(c);
    append(test::png_chunk("IEND", {}));
    return out;
}

Bytes chunk(const char* type, const Bytes& data) {
    return test::png_chunk(type, data);
}

// Flipping the low bit of the CRC's last byte leaves the data intact but the checksum wrong.
Bytes with_bad_crc(Bytes c) {
    c.back() ^= 0x01;
    return c;
}

// The screenshot pipeline's verdict and scores against the general decoder's on the whole
// frame; returns whether the quick road took the file.
bool pipeline_agrees(const Bytes& png, const std::string& what, const DetectorTemplates& t) {
    // The screenshot pipeline and the whole-frame decode must accept or refuse together. Where
    // both accept, the hit and both scores must match bit for bit.
    ScreenshotDecoder decoder;
    auto crops = decoder.decode(test::png_data_url(png));
    auto whole = decode_png_grey(png);
    EXPECT_EQ(crops.has_value(), whole.has_value()) << what;
    if (crops && whole) {
        const FrameScore quick = score_screenshot(*crops, t);
        const FrameScore general = score_frame(*whole, t);
        EXPECT_EQ(quick.hit, general.hit) << what;
        for (auto [q, g] : {std::pair{quick.score_a, general.score_a},
                            std::pair{quick.score_b, general.score_b}}) {
            EXPECT_EQ(q.has_value(), g.has_value()) << what;
            if (q && g) {
                EXPECT_EQ(std::memcmp(&*q, &*g, sizeof(float)), 0) << what;
            }
        }
    }
    // A fresh scratch for each call, so the quick road's answer here does not depend on earlier
    // cases.
    PngScratch scratch;
    return quick_road_agrees(png, what, scratch);
}

TEST(PlainPng, AncillaryChunkLayoutsAsScreenshotWritersLeaveThem) {
    auto templates = load_detector_templates();
    ASSERT_TRUE(templates);
    GreyImage frame = test::make_scene(960, 540, 5);
    test::paste(frame, templates->a, 57, 424);
    // The base frame carries template a, so the scores are compared on a frame containing one.
    const Bytes base = test::encode_grey_as_rgba_png(frame);

    const Bytes phys = chunk("pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1});
    const Bytes srgb = chunk("sRGB", {0});
    const Bytes gama = chunk("gAMA", be32_bytes(45455));
    Bytes chrm_data;
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) {
        const Bytes b = be32_bytes(v);
        chrm_data.insert(chrm_data.end(), b.begin(), b.end());
    }
    const Bytes chrm = chunk("cHRM", chrm_data);
    const Bytes sbit = chunk("sBIT", {8, 8, 8, 8});
    const Bytes bkgd = chunk("bKGD", {0, 255, 0, 255, 0, 255});
    const Bytes time = chunk("tIME", {0x07, 0xEA, 12, 13, 23, 59, 60});
    const Bytes text = chunk("tEXt", {'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', 0, 'x'});
    const Bytes private_chunk = chunk("prVt", {1, 2, 3});
    Bytes chrm_high = chrm_data;
    chrm_high[0] = 0x80;

    struct Case {
        std::string what;
        std::vector<Bytes> before, after, between;
        bool quick;
    };
    // Each listed ancillary chunk is taken by the quick road only when well formed, placed before
    // the image data (tIME may also follow it) and present once. Anything else, unknown chunks
    // included, goes to the general decoder, and pipeline_agrees checks that the verdict and
    // scores are unchanged either way.
    const std::vector<Case> cases = {
        {"as the capture engine writes it: pHYs, IDAT chunks of 8 KiB", {phys}, {}, {}, true},
        {"sRGB", {srgb}, {}, {}, true},
        {"gAMA", {gama}, {}, {}, true},
        {"cHRM", {chrm}, {}, {}, true},
        {"sBIT", {sbit}, {}, {}, true},
        {"bKGD", {bkgd}, {}, {}, true},
        {"tIME before the image data", {time}, {}, {}, true},
        {"tIME after the image data", {}, {time}, {}, true},
        {"all of them", {phys, srgb, gama, chrm, sbit, bkgd}, {time}, {}, true},
        {"pHYs with a bad CRC", {with_bad_crc(phys)}, {}, {}, false},
        {"sRGB with a bad CRC", {with_bad_crc(srgb)}, {}, {}, false},
        {"tIME after the image data with a bad CRC", {}, {with_bad_crc(time)}, {}, false},
        {"pHYs of 8 bytes", {chunk("pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4})}, {}, {}, false},
        {"pHYs of 10 bytes",
         {chunk("pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1, 0})},
         {},
         {},
         false},
        {"empty pHYs", {chunk("pHYs", {})}, {}, {}, false},
        {"sRGB of 2 bytes", {chunk("sRGB", {0, 0})}, {}, {}, false},
        {"gAMA of 3 bytes", {chunk("gAMA", {0, 0, 1})}, {}, {}, false},
        {"sBIT of 3 bytes for RGBA", {chunk("sBIT", {8, 8, 8})}, {}, {}, false},
        {"bKGD of 2 bytes for RGBA", {chunk("bKGD", {0, 1})}, {}, {}, false},
        {"tIME of 6 bytes", {chunk("tIME", {0x07, 0xEA, 12, 13, 23, 59})}, {}, {}, false},
        {"pHYs unit 2", {chunk("pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 2})}, {}, {}, false},
        {"pHYs over 2^31 - 1",
         {chunk("pHYs", {0x80, 0, 0, 0, 0, 0, 0x0E, 0xC4, 1})},
         {},
         {},
         false},
        {"sRGB intent 4", {chunk("sRGB", {4})}, {}, {}, false},
        {"gAMA 0", {chunk("gAMA", {0, 0, 0, 0})}, {}, {}, false},
        {"cHRM over 2^31 - 1", {chunk("cHRM", chrm_high)}, {}, {}, false},
        {"sBIT of 0 bits", {chunk("sBIT", {8, 0, 8, 8})}, {}, {}, false},
        {"sBIT of 9 bits", {chunk("sBIT", {8, 9, 8, 8})}, {}, {}, false},
        {"tIME month 13", {chunk("tIME", {0x07, 0xEA, 13, 13, 23, 59, 60})}, {}, {}, false},
        {"two pHYs", {phys, phys}, {}, {}, false},
        {"pHYs after the image data", {}, {phys}, {}, false},
        {"sRGB after the image data", {}, {srgb}, {}, false},
        {"pHYs between IDAT chunks", {}, {}, {phys}, false},
        {"tIME between IDAT chunks", {}, {}, {time}, false},
        {"a text chunk", {text}, {}, {}, false},
        {"a private chunk", {private_chunk}, {}, {}, false},
        {"a text chunk after the image data", {}, {text}, {}, false},
    };
    for (const Case& c : cases) {
        // Every case is laid out over IDAT chunks of 8192 bytes.
        const Bytes png = relayout(base, 8192, c.before, c.after, c.between);
        EXPECT_EQ(pipeline_agrees(png, c.what, *templates), c.quick) << c.what;
    }
    // A chunk whose length runs past the end of the file.
    Bytes cut = relayout(base, 8192, {phys}, {});
    // pHYs follows the 25-byte IHDR chunk at offset 33, so this sets the low byte of its length to
    // 200. Both roads must then refuse the file.
    cut[8 + 25 + 3] = 200;
    EXPECT_FALSE(pipeline_agrees(cut, "pHYs longer than the file", *templates));
    EXPECT_FALSE(decode_png_grey(cut).has_value());
}

Bytes png_of_stream(std::uint32_t w, std::uint32_t h, const Bytes& zlib_stream) {
    // An IHDR for an 8-bit RGB image without interlace, over a single IDAT holding the given
    // stream as it is.
    Bytes ihdr = be32_bytes(w);
    const Bytes hb = be32_bytes(h);
    ihdr.insert(ihdr.end(), hb.begin(), hb.end());
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : {chunk("IHDR", ihdr), chunk("IDAT", zlib_stream), chunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

TEST(PlainPng, DamagedDeflateStreamsGetZlibsVerdict) {
    // 256 x 64 RGB: 49,216 bytes of rows, enough for distances beyond 32 KiB.
    constexpr std::uint32_t kW = 256, kH = 64;
    PngScratch scratch;
    // deflate_cases is given the byte count of the rows, (256 × 3 + 1) × 64. quick_road_agrees
    // must return true exactly for the streams zlib accepts.
    for (const auto& c : test::deflate_cases((kW * 3 + 1) * kH)) {
        const Bytes png = png_of_stream(kW, kH, c.zlib);
        EXPECT_EQ(general_decode(png).ok, c.zlib_accepts) << c.what;
        EXPECT_EQ(quick_road_agrees(png, c.what, scratch), c.zlib_accepts) << c.what;
    }
}

// Image data cut into thousands of blocks gets zlib's verdict: the quick road answers while the
// blocks' set-ups stay within its budget (a few of any kind) and leaves the file to the general
// decoder where they would not (many of any kind).
TEST(PlainPng, ImageDataOfVerySmallBlocksGetsZlibsVerdict) {
    using test::SmallBlock;
    constexpr std::uint32_t kW = 256, kH = 64;
    const Bytes rows = random_scanlines(kW, kH, 3, -1, 26);
    struct Case {
        const char* what;
        std::vector<SmallBlock> kinds;
        std::size_t small;
        std::size_t run;
        bool quick;
    };
    const std::vector<SmallBlock> every = {SmallBlock::empty_stored, SmallBlock::stored_byte,
                                           SmallBlock::empty_fixed, SmallBlock::fixed_byte,
                                           SmallBlock::dynamic_byte};
    const Case cases[] = {
        {"empty stored blocks, a few", {SmallBlock::empty_stored}, 1000, 100, true},
        {"empty stored blocks, many", {SmallBlock::empty_stored}, 20000, 1000, false},
        {"stored blocks of one byte, a few", {SmallBlock::stored_byte}, 500, 50, true},
        {"stored blocks of one byte, many", {SmallBlock::stored_byte}, 5000, 500, false},
        {"empty fixed blocks, a few", {SmallBlock::empty_fixed}, 2000, 500, true},
        {"empty fixed blocks, many", {SmallBlock::empty_fixed}, 50000, 1000, false},
        {"fixed blocks of one literal, a few", {SmallBlock::fixed_byte}, 100, 10, true},
        {"fixed blocks of one literal, many", {SmallBlock::fixed_byte}, 3000, 1000, false},
        {"dynamic blocks of one literal, a few", {SmallBlock::dynamic_byte}, 5, 1, true},
        {"dynamic blocks of one literal, many", {SmallBlock::dynamic_byte}, 3000, 300, false},
        {"every kind in turn, a few", every, 10, 5, true},
        {"every kind in turn, many", every, 2000, 20, false},
    };
    PngScratch scratch;
    for (const Case& c : cases) {
        // The general decoder must accept every such stream. The quick road takes it only when the
        // case's quick flag says so.
        Bytes stream = test::many_block_stream(rows, c.kinds, c.small, c.run);
        const Bytes png = png_of_stream(kW, kH, stream);
        EXPECT_TRUE(general_decode(png).ok) << c.what;
        EXPECT_EQ(quick_road_agrees(png, c.what, scratch), c.quick) << c.what;
        stream.back() ^= 1;  // the checksum
        const Bytes damaged = png_of_stream(kW, kH, stream);
        EXPECT_FALSE(general_decode(damaged).ok) << c.what;
        // Once the checksum is wrong, the quick road must not answer at all.
        EXPECT_FALSE(quick_road_agrees(damaged, c.what, scratch)) << c.what;
    }
}

// Frames whose blocks would cost the quick road more than its budget, wherever they are, are
// left to the general decoder, which decodes them: the tick gets the same crops either way,
// and a damaged one still fails.
TEST(PlainPng, FramesOverTheBlockBudgetAreDecodedByTheGeneralDecoder) {
    using test::SmallBlock;
    constexpr std::uint32_t kW = 960, kH = 540;
    const Bytes rows = random_scanlines(kW, kH, 3, -1, 27);
    struct Case {
        const char* what;
        SmallBlock kind;
        std::size_t small;
        std::size_t run;
        std::size_t lead;
        std::size_t tail;
        bool quick;
    };
    // 960 × 540 is 16:9, so each decode yields the detector's two regions. In the last case the
    // costly blocks come only at the end, and the frame still goes to the general road.
    const Case cases[] = {
        {"fixed blocks of one literal, a few", SmallBlock::fixed_byte, 200, 8, 0, 0, true},
        {"dynamic blocks of 13-bit literal codes first", SmallBlock::dynamic_long_byte, 0, 1, 200,
         0, false},
        {"maximal dynamic headers", SmallBlock::dynamic_maximal_byte, 2000, 100, 0, 0, false},
        {"empty stored blocks", SmallBlock::empty_stored, 300000, 1000, 0, 0, false},
        {"fixed blocks of one literal, a few, then many at the end", SmallBlock::fixed_byte, 200, 8,
         0, 20000, false},
    };
    PngScratch scratch;
    ScreenshotDecoder decoder;
    for (const Case& c : cases) {
        const std::vector<SmallBlock> kinds = {c.kind};
        Bytes stream = test::many_block_stream(rows, kinds, c.small, c.run, c.lead, c.tail);
        const Bytes png = png_of_stream(kW, kH, stream);
        EXPECT_EQ(quick_road_agrees(png, c.what, scratch), c.quick) << c.what;
        const Verdict general = general_decode(png);
        ASSERT_TRUE(general.ok) << c.what;
        ASSERT_EQ(general.crops.size(), 2u) << c.what;
        auto crops = decoder.decode(test::png_data_url(png));
        ASSERT_TRUE(crops) << c.what << ": " << crops.error();
        // Whichever road ScreenshotDecoder took, regions A and B must equal the general decoder's
        // two crops.
        ASSERT_TRUE(crops->region_a && crops->region_b) << c.what;
        EXPECT_TRUE(*crops->region_a == general.crops[0]) << c.what;
        EXPECT_TRUE(*crops->region_b == general.crops[1]) << c.what;
        stream.back() ^= 1;  // the checksum
        EXPECT_FALSE(decoder.decode(test::png_data_url(png_of_stream(kW, kH, stream)))) << c.what;
    }
}

// Resident memory of this process in KiB: now (VmRSS) or at its peak (VmHWM).
std::size_t resident_kib(const std::string& field) {
    // Lines read like "VmRSS:   1234 kB"; stoul skips the spaces and stops at the unit. Returns 0
    // if the file or the field is missing.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

TEST(PlainPng, AHugeHeaderOverLittleDataFailsTheTickWithoutItsMemory) {
    // Headers of 8192 x 8192 and 16:9 8192 x 4608 RGBA with 16-bit samples (512 and 288 MiB of
    // rows), and one over the size limit, each over a few bytes of image data.
    struct Case {
        std::uint32_t w, h;
    };
    // The last width is one over the 8192 limit, so that file fails at its header.
    const Case cases[] = {{8192, 8192}, {8192, 4608}, {8193, 4608}};
    ScreenshotDecoder decoder;
    const std::size_t rss_before = resident_kib("VmRSS");
    const std::size_t peak_before = resident_kib("VmHWM");
    for (const Case& c : cases) {
        Bytes ihdr = be32_bytes(c.w);
        const Bytes hb = be32_bytes(c.h);
        ihdr.insert(ihdr.end(), hb.begin(), hb.end());
        // Bit depth 16, colour type 6 (RGBA), no interlace.
        ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
        const std::uint8_t few[3] = {0, 0, 0};
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        for (const Bytes& ch :
             {chunk("IHDR", ihdr), chunk("IDAT", test::zlib_compress(few)), chunk("IEND", {})}) {
            png.insert(png.end(), ch.begin(), ch.end());
        }
        // Three failures in a row for each size, so any memory held from one tick to the next
        // would add up.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(decoder.decode(test::png_data_url(png))) << c.w << "x" << c.h;
        }
    }
    // Current and peak resident size must each grow by under 4 MiB, far below the hundreds of MiB
    // the headers describe. This is checked only where resident size is meaningful.
    if (test::kResidentSizeMeaningful) {
        EXPECT_LT(resident_kib("VmRSS"), rss_before + 4096);
        EXPECT_LT(resident_kib("VmHWM"), peak_before + 4096);
    }
}

TEST(PlainPng, ScratchFollowsTheFramesAndLargeOnesTakeTheGeneralRoad) {
    auto frame = [](std::uint32_t w, std::uint32_t h) {
        test::RawPng raw;
        raw.width = w;
        raw.height = h;
        // Filter-0 rows seeded by the width, in IDAT chunks of 8192 bytes.
        raw.scanlines = random_scanlines(w, h, 4, 0, w);
        raw.idat_size = 8192;
        return test::build_png(raw);
    };
    const Bytes usual = frame(960, 540);
    const Bytes larger = frame(2560, 1440);   // 14 MiB of rows: still the quick road
    const Bytes largest = frame(2816, 1584);  // over 16 MiB, and an 8.5 MB file: the general road
    // (960 × 4 + 1) × 540 = 2,074,140 bytes of filtered rows.
    const std::size_t usual_rows = (960 * 4 + 1) * 540;

    PngScratch scratch;
    EXPECT_TRUE(quick_road_agrees(usual, "usual", scratch));
    const std::size_t settled = scratch.retained_bytes();
    // The scratch settles under twice the rows plus the file's size.
    EXPECT_LT(settled, 2 * usual_rows + usual.size());
    EXPECT_TRUE(quick_road_agrees(larger, "larger", scratch));
    // It grows to hold at least the larger frame's 10,241 × 1,440 = 14,747,040 bytes of rows.
    EXPECT_GE(scratch.retained_bytes(), std::size_t{(2560 * 4 + 1) * 1440});
    EXPECT_TRUE(quick_road_agrees(usual, "usual after a larger one", scratch));
    EXPECT_TRUE(quick_road_agrees(usual, "usual again", scratch));
    // After two usual frames, the scratch returns to exactly its settled size instead of keeping
    // the larger buffers.
    EXPECT_EQ(scratch.retained_bytes(), settled);
    // The largest frame's 11,265 × 1,584 = 17,843,760 bytes of rows is over 16 MiB, so the quick
    // road declines it and the scratch stays as it was.
    EXPECT_FALSE(quick_road_agrees(largest, "largest", scratch));
    EXPECT_TRUE(general_decode(largest).ok);
    EXPECT_EQ(scratch.retained_bytes(), settled);

    // The whole screenshot decode, its decoded file included.
    ScreenshotDecoder decoder;
    ASSERT_TRUE(decoder.decode(test::png_data_url(usual)));
    const std::size_t usual_held = decoder.retained_bytes();
    for (const Bytes* png : {&larger, &largest, &usual, &usual}) {
        ASSERT_TRUE(decoder.decode(test::png_data_url(*png)));
    }
    // After the larger and largest frames, two usual ones bring the decoder's retained memory back
    // to its first usual level.
    EXPECT_EQ(decoder.retained_bytes(), usual_held);
}

}  // namespace
}  // namespace cq
