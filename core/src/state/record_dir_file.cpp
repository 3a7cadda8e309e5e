/*
 * Keeps one path in a small text file in the data folder. load reads it back bounded in size,
 * refuses links at the final component, checks UTF-8, trims Unicode space and checks the length.
 * save writes it unless it names the clips folder itself, and forget unlinks the file. same_path
 * compares paths lexically by their components.
 */
#include "state/record_dir_file.hpp"

#include "platform/file_replace.hpp"
#include "platform/regular_file.hpp"
#include "runtime/os_error.hpp"
#include "state/folders.hpp"
#include "state/utf8_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

namespace cq {

namespace fs = std::filesystem;

namespace {

fs::path record_dir_file(const fs::path& data_base) {
    return data_folder_in(data_base) / "obs-record-dir.txt";
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    // Iterating a path yields the root and each name. A trailing separator gives an empty element,
    // and both that and "." are skipped: "a/./b/" becomes {"a","b"}. ".." is kept unresolved, and
    // links are not followed.
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") {
            continue;
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    // A relative path never equals an absolute one, even if they name the same folder.
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

std::optional<std::string> load_original_record_dir(const fs::path& data_base) {
    fs::path p = record_dir_file(data_base);
    // Read while the OBS lock is held: nothing here may wait or grow without bound.
    auto read = read_small_file(p, kSmallFileLimit, FinalLink::Refuse);
    // Every failure collapses to nullopt with no error text, so callers cannot tell a missing file
    // from a bad one.
    if (!read) {
        return std::nullopt;
    }
    const std::string& text = *read;
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string_view trimmed = trim_unicode_space(text);
    // The length limit applies after trimming, so surrounding space does not count against
    // kLongestPath.
    if (trimmed.empty() || trimmed.size() > kLongestPath) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

void forget_original_record_dir(const fs::path& data_base) {
    fs::path p = record_dir_file(data_base);
    // A NUL would cut the path in c_str, so such a path is not unlinked at all. An unlink error is
    // ignored.
    if (!path_has_nul(p)) {
        ::unlink(p.c_str());
    }
}

std::expected<void, std::string> save_original_record_dir(const fs::path& data_base,
                                                          const fs::path& clips,
                                                          std::string_view record_dir) {
    // The check runs before writing, so a refused call leaves the stored value untouched.
    if (same_path(fs::path(record_dir), clips)) {
        return std::unexpected(
            "OBS ya apunta a la carpeta de clips; no se pisa el original guardado");
    }
    fs::path p = record_dir_file(data_base);
    // Replaced, never opened for writing: a FIFO or device here must not hold the OBS lock.
    if (auto written = replace_file(p, record_dir, 0600); !written) {
        return std::unexpected(
            fmt::format("no se pudo escribir {}: {}", p.string(), os_error_text(written.error())));
    }
    return {};
}

}  // namespace cq
