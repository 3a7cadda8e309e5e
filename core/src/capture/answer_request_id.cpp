#include "capture/answer_request_id.hpp"

#include <cstdint>

namespace cq {

namespace {

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() {
        skip_space();
        return pos_ >= text_.size();
    }

    // The next character after white space, taken when it is `c`.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    char peek() {
        skip_space();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    // A text at the position, decoded into `out` up to `limit` characters; `fits` tells whether
    // all of it did. False when there is no well-formed text here.
    bool text(std::string& out, std::size_t limit, bool& fits) {
        out.clear();
        fits = true;
        if (!take('"')) {
            return false;
        }
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                auto decoded = escape();
                if (!decoded) {
                    return false;
                }
                // Only plain ASCII counts; anything else cannot be one of the client's ids.
                if (*decoded >= 0x80) {
                    fits = false;
                    continue;
                }
                c = static_cast<char>(*decoded);
            }
            if (out.size() < limit) {
                out.push_back(c);
            } else {
                fits = false;
            }
        }
        return false;
    }

    // Passes over one value of any nesting with a counter, never recursing. Brackets are only
    // counted, not matched: the scan follows the structure, it does not check it.
    bool skip_value() {
        skip_space();
        std::size_t depth = 0;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '"') {
                if (!skip_text()) {
                    return false;
                }
            } else if (c == '[' || c == '{') {
                ++depth;
                ++pos_;
            } else if (c == ']' || c == '}') {
                if (depth == 0) {
                    return true;  // the end of the enclosing container
                }
                --depth;
                ++pos_;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++pos_;
            }
            if (depth == 0 && (c == '"' || c == ']' || c == '}')) {
                return true;
            }
        }
        return depth == 0;
    }

    // An integer token at the position, if it is one that fits.
    std::optional<std::int64_t> integer() {
        skip_space();
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && digits < 18) {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        // A fraction, an exponent or more digits make it another number.
        const char next = peek();
        if (digits == 0 || (next != ',' && next != '}' && next != ']' && next != '\0')) {
            return std::nullopt;
        }
        return value;
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool skip_text() {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                ++pos_;
            }
        }
        return false;
    }

    // The character an escape stands for, the backslash already taken; nothing when malformed.
    std::optional<std::uint32_t> escape() {
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        switch (text_[pos_++]) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'u':
                break;
            default:
                return std::nullopt;
        }
        if (text_.size() - pos_ < 4) {
            return std::nullopt;
        }
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return code;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Keys compared are short; a longer one is none of them.
constexpr std::size_t kKeyMax = 16;

// Walks the members of the object whose opening brace comes next, calling `member` with each
// key while the scanner stands before its value; `member` passes over the value itself.
template <class Member>
bool members(Scanner& s, Member&& member) {
    if (!s.take('{')) {
        return false;
    }
    if (s.take('}')) {
        return true;
    }
    std::string key;
    for (;;) {
        bool fits = true;
        if (!s.text(key, kKeyMax, fits) || !s.take(':')) {
            return false;
        }
        if (!member(fits ? std::string_view(key) : std::string_view())) {
            return false;
        }
        if (s.take(',')) {
            continue;
        }
        // A closing bracket of either kind ends the object: the scan does not check pairs.
        return s.take('}') || s.take(']');
    }
}

}  // namespace

std::optional<std::string> scan_answer_request_id(std::string_view text) {
    Scanner s(text);
    std::optional<std::int64_t> op;
    std::optional<std::string> id;
    // Of a key given twice the last one counts, as when the message is read.
    members(s, [&](std::string_view key) {
        if (key == "op") {
            op = s.integer();
            return op ? true : s.skip_value();
        }
        if (key != "d") {
            return s.skip_value();
        }
        id.reset();
        if (s.peek() != '{') {
            return s.skip_value();
        }
        return members(s, [&](std::string_view inner) {
            if (inner != "requestId") {
                return s.skip_value();
            }
            id.reset();
            if (s.peek() != '"') {
                return s.skip_value();
            }
            std::string value;
            bool fits = true;
            if (!s.text(value, kScannedRequestIdMax, fits)) {
                return false;
            }
            if (fits) {
                id = std::move(value);
            }
            return true;
        });
    });
    // A text broken further on still tells its id when both were seen before the break.
    if (op != 7 || !id) {
        return std::nullopt;
    }
    return id;
}

}  // namespace cq
