/*
 * Checks that text is well-formed UTF-8 by stepping from each lead byte over the number of
 * continuation bytes it requires.
 */
#include "json/utf8.hpp"

namespace cq {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // Bounds-checked, so a sequence cut short at the end fails instead of reading past it.
    auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1)) {
                return false;
            }
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (!continuation(i + 1) || !continuation(i + 2)) {
                return false;
            }
            const unsigned char second = byte(i + 1);
            // After E0 the second byte must be at least A0, which rules out overlong forms; after
            // ED it stops at 9F, which excludes the surrogates U+D800 to U+DFFF.
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
                return false;
            }
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
                return false;
            }
            const unsigned char second = byte(i + 1);
            // F0 below 90 is overlong; F4 above 8F would go past U+10FFFF.
            if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace cq
