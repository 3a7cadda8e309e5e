#include "backend/clip_name.hpp"

#include <cstdint>
#include <optional>

namespace cq {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = utf8_sequence(s);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

std::string display_path(const std::filesystem::path& path) {
    std::string_view s = path.native();
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        std::size_t n = utf8_sequence(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

std::string clip_name(const std::filesystem::path& path) {
    std::string_view s = path.native();
    std::optional<std::string_view> last;
    while (!s.empty()) {
        std::size_t slash = s.find('/');
        std::string_view part = s.substr(0, slash);
        if (!part.empty() && part != ".") {
            last = part;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        s.remove_prefix(slash + 1);
    }
    if (!last || *last == ".." || !is_valid_utf8(*last)) {
        return "clip.mp4";
    }
    return std::string(*last);
}

}  // namespace cq
