/*
 * Tests the still-frame detector from end to end. They cover how a fractional region becomes a
 * pixel rectangle, triangle-filter resizing, correlation of a region against the built-in
 * templates and the 16:9 aspect gate. They also cover the per-frame decision and the screenshot
 * path from base64 or data URL text, through PNG decoding, to a frame score. Test frames paste a
 * template into a synthetic scene at the rectangle its region maps to at 960x540, so an unaltered
 * paste must score exactly one. Screenshot results are compared with scoring the same grey frame
 * directly, so both paths must agree.
 */
#include "detector/detector_core.hpp"
#include "detector/detector_edge.hpp"
#include "detector/image_pipeline.hpp"
#include "detector/png_decode.hpp"
#include "detector/triangle_resize.hpp"

#include "fakes/test_png.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cq {
namespace {

// Loads the embedded templates only on the first call, through a function-local static, and then
// shares them with every test. A load failure throws the loader's error text, so each test that
// needs the templates fails with the same message.
const DetectorTemplates& templates() {
    static const DetectorTemplates t = [] {
        auto loaded = load_detector_templates();
        if (!loaded)
            throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }();
    return t;
}

GreyImage image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
    return GreyImage{w, h, std::move(px)};
}

TEST(CropRect, RoundsTheFractionsAndClamps) {
    struct Case {
        std::uint32_t w, h;
        Region region;
        PixelRect want;
    };
    // Each expected rectangle is the fraction times the frame size, rounded half away from zero,
    // then clamped so it starts inside the frame and ends at its edge. At 5x5, the width 2.5
    // rounds to 3 but only 2 columns remain after left 3. At 100x100, a left of 1.5 lands on the
    // right edge with zero width, and negative fractions clamp to 0. A 0x0 frame gives an all-zero
    // rectangle.
    const Case cases[] = {
        {960, 540, kRegionA, {57, 424, 140, 16}},
        {960, 540, kRegionB, {808, 229, 90, 11}},
        {1920, 1080, kRegionA, {114, 848, 280, 32}},
        {1920, 1080, kRegionB, {1616, 458, 180, 22}},
        {1280, 720, kRegionA, {76, 565, 187, 21}},
        {1280, 720, kRegionB, {1077, 305, 120, 15}},
        {16, 9, kRegionA, {1, 7, 2, 0}},                 // empty: 0.27 rows high
        {16, 9, kRegionB, {13, 4, 2, 0}},                // 1.5 columns wide rounds up to 2
        {5, 5, {0.5f, 0.5f, 0.5f, 0.1f}, {3, 3, 2, 1}},  // 2.5 -> 3, half away from zero
        {100, 100, {0.9f, 0.9f, 0.5f, 0.5f}, {90, 90, 10, 10}},
        {100, 100, {1.5f, 0.0f, 0.2f, 1.0f}, {100, 0, 0, 100}},
        {100, 100, {-0.1f, -0.2f, 0.5f, -0.5f}, {0, 0, 50, 0}},
        {0, 0, kRegionA, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const PixelRect got = crop_rect(c.w, c.h, c.region);
        EXPECT_EQ(got, c.want) << c.w << "x" << c.h << " got " << got.left << "," << got.top << " "
                               << got.width << "x" << got.height;
    }
}

TEST(TriangleResize, MatchesHandComputedValues) {
    struct Case {
        const char* name;
        GreyImage src;
        std::uint32_t w, h;
        std::vector<std::uint8_t> want;
    };
    // Expected values are hand-computed with a triangle weight of radius one source pixel when
    // enlarging and the scale factor when shrinking, normalised and rounded. Halving
    // {0,70,140,210} puts the first output centre at source 1.0, so 0, 70 and 140 are weighted
    // 0.75, 0.75 and 0.25, giving 87.5/1.75 = 50. Doubling {0,2} gives 0.5 and 1.5, which round to
    // 1 and 2.
    const Case cases[] = {
        {"halve width", image(4, 1, {0, 70, 140, 210}), 2, 1, {50, 160}},
        {"halve height", image(1, 4, {0, 70, 140, 210}), 1, 2, {50, 160}},
        {"two thirds", image(3, 1, {0, 80, 160}), 2, 1, {30, 130}},
        {"double width", image(2, 1, {0, 100}), 4, 1, {0, 25, 75, 100}},
        {"halves round away from zero", image(2, 1, {0, 2}), 4, 1, {0, 1, 2, 2}},
        {"double both",
         image(2, 2, {0, 100, 100, 200}),
         4,
         4,
         {0, 25, 75, 100, 25, 50, 100, 125, 75, 100, 150, 175, 100, 125, 175, 200}},
        {"same size", image(3, 2, {9, 8, 7, 6, 5, 4}), 3, 2, {9, 8, 7, 6, 5, 4}},
        {"to one pixel", image(2, 2, {10, 20, 30, 40}), 1, 1, {25}},
    };
    for (const Case& c : cases) {
        const GreyImage got = resize_triangle(c.src, c.w, c.h);
        EXPECT_EQ(got.width, c.w) << c.name;
        EXPECT_EQ(got.height, c.h) << c.name;
        EXPECT_EQ(got.pixels, c.want) << c.name;
    }
}

// Pastes part into the same synthetic scene each time. At the 960x540 default, kRegionA and
// kRegionB crop to exactly 140x16 at (57,424) and 90x11 at (808,229), per the CropRect cases. The
// tests paste at those offsets so the crop equals the template pixel for pixel.
GreyImage frame_with(const GreyImage& part, std::uint32_t x, std::uint32_t y, std::uint32_t w = 960,
                     std::uint32_t h = 540) {
    GreyImage frame = test::make_scene(w, h, 7);
    test::paste(frame, part, x, y);
    return frame;
}

// Maps each value v to 255 - v, which negates every deviation from the mean, so a pasted inverted
// template correlates at -1.
GreyImage inverted(GreyImage img) {
    for (auto& v : img.pixels)
        v = static_cast<std::uint8_t>(255 - v);
    return img;
}

// Nearest-neighbour 2x enlargement: each source pixel becomes a 2x2 block. The result is still
// 16:9 but its crops must be resized back to template size before scoring.
GreyImage doubled(const GreyImage& src) {
    GreyImage out{src.width * 2, src.height * 2, {}};
    out.pixels.resize(std::size_t{out.width} * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            out.pixels[std::size_t{y} * out.width + x] = src.at(x / 2, y / 2);
        }
    }
    return out;
}

TEST(Templates, AreBuiltInWithTheRegionSizesAndTexture) {
    const DetectorTemplates& t = templates();
    EXPECT_EQ(t.a.width, 140u);
    EXPECT_EQ(t.a.height, 16u);
    EXPECT_EQ(t.b.width, 90u);
    EXPECT_EQ(t.b.height, 11u);
    // Non-zero variance: each correlates perfectly with itself.
    EXPECT_NEAR(score_crop(t.a, t.a), 1.0f, 1e-6f);
    EXPECT_NEAR(score_crop(t.b, t.b), 1.0f, 1e-6f);

    // Starts like a PNG but is cut short. load_template must report its fixed error text for
    // embedded data rather than a decoder message.
    const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    auto bad = load_template(junk);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "template PNG incrustado en el binario");
}

TEST(RegionScore, CorrelatesRegionsWithTemplates) {
    const DetectorTemplates& t = templates();
    const GreyImage flat{960, 540, std::vector<std::uint8_t>(960 * 540, 128)};
    const GreyImage flat_template{140, 16, std::vector<std::uint8_t>(140 * 16, 40)};

    struct Case {
        const char* name;
        GreyImage frame;
        Region region;
        const GreyImage* tmpl;
        float want;
        float tolerance;
    };
    // Zero variance in the frame crop or the template must give exactly 0, hence the zero
    // tolerance. At 16x9, kRegionA crops to a zero-height rectangle, which also scores 0.
    const Case cases[] = {
        {"exact copy of A", frame_with(t.a, 57, 424), kRegionA, &t.a, 1.0f, 1e-6f},
        {"exact copy of B", frame_with(t.b, 808, 229), kRegionB, &t.b, 1.0f, 1e-6f},
        {"inverted A", frame_with(inverted(t.a), 57, 424), kRegionA, &t.a, -1.0f, 1e-6f},
        {"flat frame", flat, kRegionA, &t.a, 0.0f, 0.0f},
        {"flat template", frame_with(t.a, 57, 424), kRegionA, &flat_template, 0.0f, 0.0f},
        {"empty crop", test::make_scene(16, 9, 1), kRegionA, &t.a, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(region_score(c.frame, c.region, *c.tmpl), c.want, c.tolerance) << c.name;
    }
    // A scene without the template does not come near the threshold.
    EXPECT_LT(region_score(test::make_scene(960, 540, 3), kRegionA, t.a), 0.2f);
}

TEST(AspectCheck, AcceptsOnlySixteenByNineWithinOneHundredth) {
    // The ratio must be within 0.01 of 16/9 (1.7778). For example, 1787/1000 differs by 0.0092 and
    // is accepted, while 1788/1000 differs by 0.0102 and is refused. A zero width or height is
    // refused, as is a portrait frame.
    const std::tuple<std::uint32_t, std::uint32_t, bool> cases[] = {
        {960, 540, true},   {1920, 1080, true},  {1280, 720, true},  {16, 9, true},
        {1787, 1000, true}, {1788, 1000, false}, {1768, 1000, true}, {1767, 1000, false},
        {800, 600, false},  {540, 960, false},   {960, 0, false},    {0, 540, false},
    };
    for (auto [w, h, want] : cases)
        EXPECT_EQ(has_detector_aspect(w, h), want) << w << "x" << h;
}

TEST(ScoreFrame, HitsOnEitherRegionAndScoresBOnlyWhenANeedsIt) {
    const DetectorTemplates& t = templates();

    // A hit on region A leaves score_b empty, so region B is only scored when A misses. The
    // no-match scene below shows both scores filled in.
    const FrameScore a = score_frame(frame_with(t.a, 57, 424), t);
    EXPECT_TRUE(a.hit);
    ASSERT_TRUE(a.score_a.has_value());
    EXPECT_NEAR(*a.score_a, 1.0f, 1e-6f);
    EXPECT_FALSE(a.score_b.has_value());

    const FrameScore b = score_frame(frame_with(t.b, 808, 229), t);
    EXPECT_TRUE(b.hit);
    ASSERT_TRUE(b.score_b.has_value());
    EXPECT_NEAR(*b.score_b, 1.0f, 1e-6f);

    const FrameScore none = score_frame(test::make_scene(960, 540, 5), t);
    EXPECT_FALSE(none.hit);
    EXPECT_TRUE(none.score_a.has_value());
    EXPECT_TRUE(none.score_b.has_value());

    // 800 x 600 with the template stretched into region A: it would correlate, but the
    // frame is not 16:9 and is never scored.
    const PixelRect r = crop_rect(800, 600, kRegionA);
    const GreyImage stretched = resize_triangle(t.a, r.width, r.height);
    const GreyImage four_three = frame_with(stretched, r.left, r.top, 800, 600);
    // This precondition makes the refusal below come from the aspect gate and not from a weak
    // correlation.
    ASSERT_GE(region_score(four_three, kRegionA, t.a), kMatchThreshold);
    const FrameScore not_scored = score_frame(four_three, t);
    EXPECT_FALSE(not_scored.hit);
    EXPECT_FALSE(not_scored.score_a.has_value());
    EXPECT_FALSE(not_scored.score_b.has_value());

    // Another 16:9 size is cropped at the same fractions and resized before scoring.
    const FrameScore big = score_frame(doubled(frame_with(t.a, 57, 424)), t);
    EXPECT_TRUE(big.hit);
    // Resizing the doubled crop back blends neighbouring pixels, so only a near-one score is
    // required.
    EXPECT_GE(*big.score_a, 0.9f);
}

TEST(Screenshot, ScoresTheDataUrlLikeTheWholeGreyFrame) {
    const DetectorTemplates& t = templates();
    struct Case {
        const char* name;
        GreyImage frame;
        bool hit;
    };
    const Case cases[] = {
        {"A at 960x540", frame_with(t.a, 57, 424), true},
        {"B at 960x540", frame_with(t.b, 808, 229), true},
        {"A at 1920x1080 (doubled)", doubled(frame_with(t.a, 57, 424)), true},
        {"scene at 1280x720", test::make_scene(1280, 720, 9), false},
        {"tiny 16x9", test::make_scene(16, 9, 2), false},
        {"800x600", test::make_scene(800, 600, 4), false},
    };
    // Each frame goes through an RGBA PNG in a data URL. Exact equality of the optional scores
    // shows that decoding back to grey reproduces the frame's pixels for scoring.
    for (const Case& c : cases) {
        const auto png = test::encode_grey_as_rgba_png(c.frame);
        auto scored = analyse_screenshot(test::png_data_url(png), t);
        ASSERT_TRUE(scored.has_value()) << c.name << ": " << scored.error();
        const FrameScore whole = score_frame(c.frame, t);
        EXPECT_EQ(scored->hit, c.hit) << c.name;
        EXPECT_EQ(scored->hit, whole.hit) << c.name;
        EXPECT_EQ(scored->score_a, whole.score_a) << c.name;
        EXPECT_EQ(scored->score_b, whole.score_b) << c.name;
        // In a fresh state a matching frame fires at once.
        DetectorEdge edge;
        EXPECT_EQ(edge.on_tick(true, 1, scored->hit, DetectorEdge::Clock::now()), c.hit) << c.name;
    }
}

TEST(Screenshot, ExactTemplateAFrameScoresOne) {
    const DetectorTemplates& t = templates();
    const auto png = test::encode_grey_as_rgba_png(frame_with(t.a, 57, 424));
    // Without the data URL prefix the whole text is the base64.
    auto scored = analyse_screenshot(test::base64_encode(png), t);
    ASSERT_TRUE(scored.has_value()) << scored.error();
    EXPECT_TRUE(scored->hit);
    EXPECT_NEAR(*scored->score_a, 1.0f, 1e-6f);
}

TEST(Screenshot, BadInputFailsTheTick) {
    const DetectorTemplates& t = templates();
    const auto png = test::encode_grey_as_rgba_png(test::make_scene(96, 54, 1));
    const std::string url = test::png_data_url(png);
    // Strips the trailing padding so the text's length is no longer a multiple of four. When the
    // URL has no padding, one character is cut instead.
    std::string unpadded = url;
    while (unpadded.back() == '=')
        unpadded.pop_back();
    if (unpadded.size() == url.size())
        unpadded.pop_back();  // no padding to drop: cut a char
    // Drops the last 40 bytes of a valid PNG, so the decoder reaches the end of input before the
    // image is complete.
    const std::string truncated_png = test::png_data_url(std::span(png).first(png.size() - 40));
    // An 80x60 frame is 4:3. Truncating it checks that a decode failure is still reported for a
    // frame the aspect gate would skip.
    const auto four_three = test::encode_grey_as_rgba_png(test::make_scene(80, 60, 1));
    const std::string truncated_four_three =
        test::png_data_url(std::span(four_three).first(four_three.size() - 30));
    const std::string not_png =
        "data:image/png;base64," + test::base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});

    const std::pair<const char*, std::string> cases[] = {
        {"unpadded base64", unpadded},
        {"URL-safe base64", "data:image/png;base64,-_-_"},
        {"truncated PNG", truncated_png},
        {"truncated PNG of a frame that would not be scored", truncated_four_three},
        {"not a PNG", not_png},
        {"empty", ""},
    };
    for (const auto& [name, data] : cases) {
        EXPECT_FALSE(analyse_screenshot(data, t).has_value()) << name;
    }
    // The unedited URL decodes, so each failure above comes from its edit alone.
    ASSERT_TRUE(analyse_screenshot(url, t).has_value());
}

TEST(Screenshot, RefusesOversizedTextBeforeDecoding) {
    // Exactly at the limit is not refused for size. It passes the length check and fails later as
    // an invalid PNG.
    const std::string at_limit(kMaxScreenshotBase64, 'A');
    auto decoded = decode_screenshot(at_limit);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().starts_with("PNG no válido")) << decoded.error();

    // The payload is four characters over the limit behind the data URL prefix. It must be refused
    // with the size error, without reaching the decoder.
    const std::string over = "data:image/png;base64," + std::string(kMaxScreenshotBase64 + 4, 'A');
    decoded = decode_screenshot(over);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "captura demasiado grande");
}

}  // namespace
}  // namespace cq
