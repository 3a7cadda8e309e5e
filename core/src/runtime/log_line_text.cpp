#include "runtime/log_line_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace cq::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// High nibble, then low, both in lower case: 0x1B gives "\x1b".
void append_byte_escape(std::string& line, unsigned char byte) {
    line += "\\x";
    line.push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0xF]);
}

void append_code_point_escape(std::string& line, std::uint32_t code_point) {
    line += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        line.push_back(kHex[(code_point >> shift) & 0xF]);
    }
}

// Printable ASCII that is written as it is.
bool is_plain(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F && byte != '\\';
}

// C1 controls, the line and paragraph separators, and the bidirectional controls: characters
// that end a line or reorder the text around them in a terminal or a viewer.
bool moves_text(std::uint32_t code_point) {
    return code_point <= 0x9F || code_point == 0x061C || code_point == 0x200E ||
           code_point == 0x200F || (code_point >= 0x2028 && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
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
    // C0 and C1 would only start overlong two-byte forms, and leads above F4 would exceed
    // 0x10FFFF, so none of them starts a sequence.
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
    // A sequence cut off by the end of the text counts as invalid, so its bytes are escaped one by
    // one.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(at(i))) {
            return 0;
        }
        code_point = (code_point << 6) | (at(i) & 0x3F);
    }
    // `least` rejects overlong forms, and UTF-16 surrogates are refused. Example: E2 80 A8 builds
    // 2, then 0x80, then 0x2028, which is accepted.
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

void append_log_text(std::string& line, std::string_view head, std::size_t whole_size) {
    const std::size_t kept = std::min(head.size(), kLogTextKept);
    std::size_t i = 0;
    while (i < kept) {
        const auto byte = static_cast<unsigned char>(head[i]);
        if (is_plain(byte)) {
            const std::size_t start = i;
            while (i < kept && is_plain(static_cast<unsigned char>(head[i]))) {
                ++i;
            }
            line.append(head.substr(start, i - start));
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
                case '\\':
                    line += "\\\\";
                    break;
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
                    // The other C0 controls and DEL.
                    append_byte_escape(line, byte);
            }
            ++i;
            continue;
        }
        std::uint32_t code_point = 0;
        // The sequence may read up to three bytes past `kept`. This is why a head must hold
        // kLogTextKept + 3 bytes to judge the last character.
        const std::size_t length = utf8_sequence(head.substr(i), code_point);
        if (length == 0) {
            append_byte_escape(line, byte);
            ++i;
            continue;
        }
        // A whole character that crosses the limit is dropped rather than split. A 3-byte
        // character at 4095 stops the loop with i still at 4095.
        if (i + length > kept) {
            break;
        }
        if (moves_text(code_point)) {
            append_code_point_escape(line, code_point);
        } else {
            line.append(head.substr(i, length));
        }
        i += length;
    }
    // The count uses whole_size, so bytes never read are counted too: with whole_size 5000 and i
    // 4095, the note reports 905.
    if (i < whole_size) {
        const std::size_t omitted = whole_size - i;
        if (omitted == 1) {
            line += "… (1 byte omitido)";
        } else {
            fmt::format_to(std::back_inserter(line), "… ({} bytes omitidos)", omitted);
        }
    }
}

void append_log_text(std::string& line, std::string_view text) {
    append_log_text(line, text, text.size());
}

}  // namespace cq::log
