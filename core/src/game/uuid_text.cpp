/*
 * Checks whether text is a UUID in one of four layouts: 32 bare hex digits, braced, urn-prefixed
 * or plain hyphenated, each hex digit in either case.
 */
#include "game/uuid_text.hpp"

namespace cq {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
    for (char c : s) {
        if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

bool is_hyphenated(std::string_view s) {
    if (s.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Positions 8, 13, 18 and 23 must be hyphens, which gives the 8-4-4-4-12 groups; every
        // other position must be a hex digit.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == 32) {
        return all_hex(text);
    }
    // The braced form is 38 characters: 36 hyphenated characters plus the two braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return is_hyphenated(text.substr(1, 36));
    }
    if (text.starts_with(kUrn)) {
        return is_hyphenated(text.substr(kUrn.size()));
    }
    // Anything else must be the plain 36-character form, so "urn:uuid:" followed by the wrong
    // length fails in is_hyphenated.
    return is_hyphenated(text);
}

}  // namespace cq
