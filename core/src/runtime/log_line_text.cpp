#include "runtime/log_line_text.hpp"

#include <cstddef>
#include <cstdint>

namespace cq::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& line, unsigned char byte) {
    line += "\\x";
    line.push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0xF]);
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// first byte starts none.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code_point) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(at(i))) {
            return 0;
        }
        code_point = (code_point << 6) | (at(i) & 0x3F);
    }
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

void append_log_text(std::string& line, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            const std::size_t start = i;
            while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
                   static_cast<unsigned char>(text[i]) < 0x7F) {
                ++i;
            }
            line.append(text.substr(start, i - start));
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                case '\t':
                    line += "\\t";
                    break;
                default:
                    append_byte_escape(line, byte);
            }
            ++i;
            continue;
        }
        std::uint32_t code_point = 0;
        const std::size_t length = utf8_sequence(text.substr(i), code_point);
        if (length == 0) {
            append_byte_escape(line, byte);
            ++i;
        } else if (code_point <= 0x9F) {
            line += "\\u00";
            line.push_back(kHex[code_point >> 4]);
            line.push_back(kHex[code_point & 0xF]);
            i += length;
        } else {
            line.append(text.substr(i, length));
            i += length;
        }
    }
}

}  // namespace cq::log
