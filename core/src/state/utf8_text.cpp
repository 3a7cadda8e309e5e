/*
 * Validates, repairs and trims UTF-8 bytes. All three routines walk the text with one decoder that
 * accepts only well-formed sequences. On a bad sequence, the decoder reports the length of its
 * maximal valid prefix so callers can skip those bytes as one unit.
 */
#include "state/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace cq {

namespace {

// Length of the valid sequence at s[i], or 0 when it is ill-formed; `bad` then gets the length
// of its maximal valid prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad,
                            char32_t* cp = nullptr) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) {
        if (cp) {
            *cp = b0;
        }
        return 1;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t v;
    // Leads C0 and C1 could only give overlong two-byte forms, and leads F5 to FF could only give
    // code points past U+10FFFF, so all of them fall to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        v = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        v = b0 & 0x0F;
        // Narrowing the second byte refuses overlong forms after E0 (from A0) and F0 (from 90),
        // and caps F4 at U+10FFFF (up to 8F).
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        v = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A truncated sequence fails with bad set to the bytes matched so far. Example: "\xE2\x82"
        // at the end gives 0 with bad 2.
        if (i + k >= s.size()) {
            return 0;
        }
        std::uint8_t b = byte(i + k);
        std::uint8_t l = k == 1 ? lo : 0x80;
        std::uint8_t h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            return 0;
        }
        v = (v << 6) | (b & 0x3F);
        bad = k + 1;
    }
    if (cp) {
        *cp = v;
    }
    return len;
}

bool is_white_space(char32_t c) {
    // The code points of the Unicode White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            // Skipping bad bytes gives one replacement per maximal bad part. Example: ED A0 80
            // fails at A0 (above 9F) with bad 1, then A0 and 80 each fail as leads, giving three
            // replacements.
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0, end = 0, i = 0, bad = 0;
    bool seen = false;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = sequence_length(s, i, bad, &cp);
        // Ill-formed bytes count as non-space, so they stay inside the trimmed view.
        if (n == 0) {
            n = bad;
            cp = 0xFFFD;
        }
        if (!is_white_space(cp)) {
            if (!seen) {
                begin = i;
                seen = true;
            }
            end = i + n;
        }
        i += n;
    }
    // The result views s itself, so it is valid only while s is. Input that is empty or all space
    // gives an empty view.
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace cq
