/*
 * Checks is_valid_utf8 against one table of byte strings that must pass and one that must fail,
 * including the empty string. Each mismatch prints the offending string.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/utf8_text.hpp"

namespace cq {
namespace {

TEST(Utf8, WellFormedOnly) {
    // The entry built as std::string("a\0b", 3) is given an explicit length so the NUL and the
    // byte after it stay in the text. A plain literal would end at the NUL.
    const std::string valid[] = {"",
                                 "ascii",
                                 "ñé",
                                 "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80",
                                 "\xF4\x8F\xBF\xBF",
                                 std::string("a\0b", 3),
                                 "\xED\x9F\xBF"};
    for (const auto& text : valid) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
    const std::string invalid[] = {
        "\x80",
        "\xC0\xAF",
        "\xC1\xBF",
        "\xC3",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xE2\x82",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "a\xC3(",
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(is_valid_utf8(text)) << text;
    }
}

}  // namespace
}  // namespace cq
