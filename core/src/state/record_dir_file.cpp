#include "state/record_dir_file.hpp"

#include "runtime/os_error.hpp"
#include "state/folders.hpp"
#include "state/utf8_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace cq {

namespace fs = std::filesystem;

namespace {

fs::path record_dir_file(const fs::path& data_base) {
    return data_folder_in(data_base) / "obs-record-dir.txt";
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") {
            continue;
        }
        out.push_back(s);
    }
    return out;
}

// 0 or the errno of the failure.
int write_whole(const fs::path& p, std::string_view bytes) {
    if (path_has_nul(p)) {
        return EINVAL;
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            return e;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

std::optional<std::string> load_original_record_dir(const fs::path& data_base) {
    fs::path p = record_dir_file(data_base);
    if (path_has_nul(p)) {
        return std::nullopt;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    std::string text = ss.str();
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

void forget_original_record_dir(const fs::path& data_base) {
    fs::path p = record_dir_file(data_base);
    if (!path_has_nul(p)) {
        ::unlink(p.c_str());
    }
}

std::expected<void, std::string> save_original_record_dir(const fs::path& data_base,
                                                          const fs::path& clips,
                                                          std::string_view record_dir) {
    if (same_path(fs::path(record_dir), clips)) {
        return std::unexpected(
            "OBS ya apunta a la carpeta de clips; no se pisa el original guardado");
    }
    fs::path p = record_dir_file(data_base);
    if (int e = write_whole(p, record_dir); e != 0) {
        return std::unexpected(
            fmt::format("no se pudo escribir {}: {}", p.string(), os_error_text(e)));
    }
    return {};
}

}  // namespace cq
