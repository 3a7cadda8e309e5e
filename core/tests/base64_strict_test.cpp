#include "detector/base64_strict.hpp"
#include "detector/image_pipeline.hpp"

#include "fakes/test_png.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cq {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64Strict, AcceptsCanonicalText) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"", {}},
        {"Zg==", bytes("f")},
        {"Zm8=", bytes("fo")},
        {"Zm9v", bytes("foo")},
        {"Zm9vYg==", bytes("foob")},
        {"Zm9vYmE=", bytes("fooba")},
        {"Zm9vYmFy", bytes("foobar")},
        {"+/+/", {0xfb, 0xff, 0xbf}},
        {"AAAA", {0, 0, 0}},
        {"////", {0xff, 0xff, 0xff}},
        {"AA==", {0}},
        {"AAA=", {0, 0}},
    };
    for (const Case& c : cases) {
        auto got = decode_base64_strict(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(Base64Strict, RefusesEverythingElse) {
    const std::string_view cases[] = {
        "Zg",        // padding missing
        "Zm8",       // padding missing
        "Zm9vYg",    // padding missing
        "Zg=",       // padding incomplete
        "Zh==",      // non-canonical: unused bits set
        "Zm9=",      // non-canonical: unused bits set
        "Zm+=",      // non-canonical: unused bits set
        "Zg==Zg==",  // padding in the middle
        "Zm=v",      // padding before data
        "Z===",      // too much padding
        "====",      // only padding
        "=AAA",      // padding first
        "Zm9v=",     // stray padding
        "Zm 9v",     // white space
        "Zm9v\n",    // line break
        " Zm9v",     // leading blank
        "Zm9v\r\nZm9v",
        "-_-_",         // URL-safe alphabet
        "Zm9-",         // URL-safe in the last group
        "Zm9v_w==",     // URL-safe in a padded group
        "Zm9\xc3\xa9",  // non-ASCII
        std::string_view("Zm\0v", 4),
    };
    for (std::string_view text : cases) {
        auto got = decode_base64_strict(text);
        EXPECT_FALSE(got.has_value()) << "accepted: " << text;
        if (!got) {
            EXPECT_TRUE(got.error().starts_with("base64 no válido")) << got.error();
        }
    }
}

TEST(Base64Strict, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 300; ++n) {
        auto got = decode_base64_strict(test::base64_encode(data));
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(*got, data) << n;
        data.push_back(static_cast<std::uint8_t>(n * 131 + 7));
    }
}

// Long texts are taken in blocks; a byte outside the alphabet is refused wherever it stands:
// at every place of a block, in the groups after the last block and in the last group.
TEST(Base64Strict, RefusesAByteOutsideTheAlphabetAtEveryPlaceOfALongText) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 298; ++n)
        data.push_back(static_cast<std::uint8_t>(n * 131 + 7));
    const std::string text = test::base64_encode(data);
    ASSERT_EQ(text.size(), 400u);
    ASSERT_EQ(text.substr(398), "==");
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int byte = 0; byte < 256; ++byte) {
        if (alphabet.find(static_cast<char>(byte)) != std::string_view::npos)
            continue;
        for (std::size_t at = 0; at < 398; ++at) {
            std::string bad = text;
            bad[at] = static_cast<char>(byte);
            auto got = decode_base64_strict(bad);
            ASSERT_FALSE(got.has_value()) << "byte " << byte << " at " << at;
            EXPECT_EQ(got.error(), "base64 no válido: carácter fuera del alfabeto");
        }
    }
}

TEST(ScreenshotBase64, TakesTheTextAfterTheFirstMarker) {
    struct Case {
        std::string_view image_data;
        std::string_view want;
    };
    const Case cases[] = {
        {"data:image/png;base64,Zm9v", "Zm9v"},
        {"Zm9v", "Zm9v"},  // no marker: the whole text
        {"base64,", ""},
        {"x;base64,Zm9vbase64,YWJj", "Zm9vbase64,YWJj"},
        {"data:image/png;BASE64,Zm9v", "data:image/png;BASE64,Zm9v"},  // case matters
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(screenshot_base64(c.image_data), c.want) << c.image_data;
}

}  // namespace
}  // namespace cq
