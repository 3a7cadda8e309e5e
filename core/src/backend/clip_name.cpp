#include "backend/clip_name.hpp"

#include "app/utf8_text.hpp"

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

}  // namespace cq
