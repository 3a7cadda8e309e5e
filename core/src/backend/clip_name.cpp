/*
 * Derives texts from clip paths: a printable path for messages, a file name for uploads, and
 * checks of the name's extension against lists of video and recording types. A name with no usable
 * part, a "..", or text that is not valid UTF-8 falls back to a fixed name.
 */
#include "backend/clip_name.hpp"

#include "state/utf8_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace cq {

std::string display_path(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

// Splits on '/' only and keeps the last part that is neither empty nor "."; "/clips/a.mp4/./"
// gives "a.mp4", while "/clips/.." or "/" gives "clip.mp4".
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

namespace {

// The text after the name's last dot, lower-cased (ASCII), when it is valid UTF-8; none when
// the name has no dot or only a leading one.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // A dot at position 0, as in ".mkv", counts as no extension; "a." gives an empty extension,
    // which matches no list.
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) {
        return std::nullopt;
    }
    // Only ASCII letters are lowered, so "MP4" becomes "mp4" and multibyte characters stay as they
    // are.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return ext;
}

template <std::size_t N>
bool extension_in(const std::filesystem::path& path,
                  const std::array<std::string_view, N>& allowed) {
    auto ext = lower_extension(path);
    return ext && std::find(allowed.begin(), allowed.end(), *ext) != allowed.end();
}

}  // namespace

bool has_video_extension(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 4> kVideo = {"mp4", "mov", "avi", "webm"};
    return extension_in(path, kVideo);
}

bool has_recording_extension(const std::filesystem::path& path) {
    // Recordings accept more extensions than chosen videos, among them mkv, flv, ts and m4v.
    static constexpr std::array<std::string_view, 8> kRecorded = {"mkv", "mp4", "mov", "flv",
                                                                  "ts",  "m4v", "avi", "webm"};
    return extension_in(path, kRecorded);
}

}  // namespace cq
