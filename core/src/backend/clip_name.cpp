#include "backend/clip_name.hpp"

#include "state/utf8_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace cq {

std::string display_path(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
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

bool has_video_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) {
        return false;
    }
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    static constexpr std::array<std::string_view, 4> kVideo = {"mp4", "mov", "avi", "webm"};
    return std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end();
}

}  // namespace cq
