/*
 * Writes a JSON object whose members are all strings, straight from the given views. When every
 * key and value is valid UTF-8, it computes the exact length first, reserves it, then appends each
 * quoted text with the escapes defined here. Otherwise it builds a Json object and hands it to
 * to_json_text, which replaces the invalid bytes. The two public functions call each other only on
 * that invalid path, where the length is simply that of the fallback text.
 */
#include "json/text_object.hpp"

#include "json/json.hpp"
#include "json/record.hpp"

#include <simdjson.h>

namespace cq::json {
namespace {

// One invalid byte in any key or value sends the whole object to the fallback.
bool all_valid(TextMembers members) {
    for (const auto& [key, value] : members) {
        if (!simdjson::validate_utf8(key.data(), key.size()) ||
            !simdjson::validate_utf8(value.data(), value.size())) {
            return false;
        }
    }
    return true;
}

// What the writer puts in place of one byte of a valid text.
std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

// Other control characters are written as \u00xx.
constexpr std::size_t kLongEscape = 6;

// Starts from two quotes plus one byte per byte, then adds each escape's extra length. For
// example, a\nb counts 2 + 3 + 1 = 6.
std::size_t quoted_length(std::string_view text) {
    std::size_t length = 2 + text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (const auto escape = short_escape(c); !escape.empty()) {
            length += escape.size() - 1;
        } else if (c < 0x20) {
            length += kLongEscape - 1;
        }
    }
    return length;
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // plain is the start of the run of unescaped bytes not yet copied, so plain bytes are appended
    // in whole runs rather than one by one.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto escape = short_escape(c);
        if (escape.empty() && c >= 0x20) {
            continue;
        }
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (!escape.empty()) {
            out.append(escape);
        } else {
            const char code[kLongEscape] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(code, kLongEscape);
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

}  // namespace

std::size_t text_object_length(TextMembers members) {
    if (!all_valid(members)) {
        return write_text_object(members).size();
    }
    // Two braces plus one comma between members; an empty list gives 2, for {}. Each member then
    // adds its quoted key, a colon and its quoted value.
    std::size_t length = 2 + (members.size() > 0 ? members.size() - 1 : 0);
    for (const auto& [key, value] : members) {
        length += quoted_length(key) + 1 + quoted_length(value);
    }
    return length;
}

std::string write_text_object(TextMembers members) {
    if (!all_valid(members)) {
        Json value = Json::object();
        for (const auto& [key, text] : members) {
            // Assigning by key means a repeated key keeps its last text.
            value[std::string(key)] = std::string(text);
        }
        return to_json_text(value);
    }
    std::string out;
    // Reserving the exact length means the appends below never reallocate.
    out.reserve(text_object_length(members));
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_quoted(out, value);
    }
    out.push_back('}');
    return out;
}

}  // namespace cq::json
