/*
 * Table-driven check of is_uuid_text: each case pairs a string with the verdict it must get, and
 * one loop compares them. The cases expect four accepted shapes, in any mix of letter case for the
 * hex digits: 8-4-4-4-12 with hyphens, 32 bare hex digits, the hyphenated form inside one pair of
 * braces, and the hyphenated form after a lowercase "urn:uuid:" prefix. The rejected cases each
 * step just past one of those shapes: a digit short or long, hyphens moved, padding or a trailing
 * NUL, lone or doubled braces, prefix variants and a full-width digit.
 */
#include "game/uuid_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cq {
namespace {

TEST(UuidText, AcceptsTheUsualFormsAndNothingElse) {
    using namespace std::string_literals;
    // text is a std::string, so the case built with the s suffix keeps its trailing NUL and is one
    // character longer than the valid form. ok is the verdict is_uuid_text must return.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e55044-10B1-426f-9247-Bb680e5fE0c8", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"67E5504410B1426F9247BB680E5FE0C8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"", false},
        {"Escena", false},
        // One digit short or long, a digit that is not hex, hyphens out of place.
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c80", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247bb680e5fe0c8-", false},
        {"67e55044-10b1-426f-9247-bb680e5f-e0c", false},
        {"67e5504410b1426f9247bb680e5fe0c", false},
        {"67e5504410b1426f9247bb680e5fe0c8a", false},
        {"67e5504410b1426f9247bb680e5fe0cz", false},
        {"67e5504410b1426f9247bb680e5fe0-8", false},
        // Blanks, signs and other characters around a valid form.
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\0"s, false},
        {"+7e55044-10b1-426f-9247-bb680e5fe0c8", false},
        // Braces only as a pair around the hyphenated form.
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
        {"{67e5504410b1426f9247bb680e5fe0c8}", false},
        {"[67e55044-10b1-426f-9247-bb680e5fe0c8]", false},
        {"{{67e55044-10b1-426f-9247-bb680e5fe0c8}}", false},
        // The URN prefix as written, exactly once, before the hyphenated form.
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
        {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
        {"urn:uuid:", false},
        {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"urn:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"urn:uuid:urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"urn:uuid: 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        // Non-ASCII digits never count (full-width "０").
        {"\xEF\xBC\x90"
         "7e55044-10b1-426f-9247-bb680e5fe0c8",
         false},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ is non-fatal, so every case is checked even after one disagrees. Streaming
        // c.text names the case that failed.
        EXPECT_EQ(is_uuid_text(c.text), c.ok) << c.text;
    }
}

}  // namespace
}  // namespace cq
