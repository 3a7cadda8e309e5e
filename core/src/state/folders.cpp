/*
 * Finds the program's data, clip and video folders, each from an environment override or a
 * platform folder. The clip and video folders and the data folder behind session.json are created
 * on demand through a mkdir -p walk, and creation failures become Spanish error texts. Other
 * routines list and delete the regular files directly inside a folder. copy_clip_into_folder opens
 * the source first, then exclusively creates a free target name, copies the bytes, applies the
 * source's permission bits and closes the target. A failure at any of those steps unlinks the
 * target.
 */
#include "state/folders.hpp"

#include "platform/known_folders.hpp"
#include "platform/regular_file.hpp"
#include "runtime/os_error.hpp"
#include "state/utf8_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace cq {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoDataDir = "no se encontró el directorio de datos del usuario";
constexpr const char* kNoVideoDir = "no se encontró el directorio de vídeos del usuario";

// Like `mkdir -p`, every folder it creates getting `mode`. Returns 0 or the errno.
int create_dirs(const fs::path& p, mode_t mode) {
    if (p.empty()) {
        return ENOENT;
    }
    if (path_has_nul(p)) {
        return EINVAL;
    }
    if (::mkdir(p.c_str(), mode) == 0) {
        return 0;
    }
    int e = errno;
    if (e == ENOENT) {
        fs::path parent = p.parent_path();
        // A relative single-name path has an empty parent, and the root is its own parent, so the
        // recursion stops there with ENOENT.
        if (parent.empty() || parent == p) {
            return e;
        }
        if (int pe = create_dirs(parent, mode); pe != 0) {
            return pe;
        }
        if (::mkdir(p.c_str(), mode) == 0) {
            return 0;
        }
        // The retry can fail with EEXIST if something created the folder meanwhile, and the stat
        // check below then accepts it.
        e = errno;
    }
    struct stat st {};
    // stat follows links, so an existing link to a directory also counts as success.
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return 0;
    }
    return e;
}

// p is taken by value so it can be returned as the result.
std::expected<fs::path, std::string> created(fs::path p, mode_t mode) {
    if (int e = create_dirs(p, mode); e != 0) {
        return std::unexpected(
            fmt::format("no se pudo crear {}: {}", p.string(), os_error_text(e)));
    }
    return p;
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    // The NUL test comes first, since c_str would cut the path at the NUL and stat a different
    // file.
    return !path_has_nul(p) && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 0 or the errno of the first failure.
int copy_bytes(int from, int to) {
    // A 256 KiB buffer, allocated on each call.
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        const char* p = buf.data();
        // write may take only part of the chunk; the loop resends the rest and retries after
        // EINTR.
        while (n > 0) {
            ssize_t w = ::write(to, p, static_cast<size_t>(n));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            p += w;
            n -= w;
        }
    }
}

// The name for the n-th try: "stem (n).ext", or "stem (n)" without an extension.
std::string numbered_name(const std::string& name, unsigned long long n) {
    auto dot = name.rfind('.');
    // A dot at index 0 (a name such as ".cfg") is not treated as an extension: it gives ".cfg
    // (2)". With "clip.tar.gz", only the last dot splits: "clip.tar (2).gz". utf8_lossy can change
    // bytes that are not valid UTF-8.
    if (dot == std::string::npos || dot == 0) {
        return fmt::format("{} ({})", utf8_lossy(name), n);
    }
    return fmt::format("{} ({}).{}", utf8_lossy(std::string_view(name).substr(0, dot)), n,
                       utf8_lossy(std::string_view(name).substr(dot + 1)));
}

}  // namespace

bool path_has_nul(const fs::path& p) {
    return p.native().find('\0') != std::string::npos;
}

fs::path data_folder_in(const fs::path& data_base) {
    return data_base / "Corvantiquell";
}

std::expected<fs::path, std::string> data_base_dir() {
    if (const char* v = std::getenv("CORVANTIQUELL_DATA_DIR")) {
        return fs::path(v);
    }
    if (auto d = roaming_data_folder()) {
        return *d;
    }
    return std::unexpected(kNoDataDir);
}

std::expected<fs::path, std::string> clips_dir() {
    auto base = data_base_dir();
    if (!base) {
        return std::unexpected(base.error());
    }
    // The data folder holds the sign-in tokens: whatever this creates is private.
    return created(data_folder_in(*base) / "clips", 0700);
}

std::expected<fs::path, std::string> video_dir() {
    fs::path base;
    if (const char* v = std::getenv("CORVANTIQUELL_VIDEO_DIR")) {
        base = v;
    } else if (auto d = videos_folder()) {
        base = *d;
    } else {
        return std::unexpected(kNoVideoDir);
    }
    // Unlike the data folder's 0700, these folders get 0777 before the umask.
    return created(base / "Corvantiquell", 0777);
}

std::expected<fs::path, std::string> session_file_path() {
    auto base = data_base_dir();
    if (!base) {
        return std::unexpected(base.error());
    }
    // Only the folder is created here; session.json itself is neither created nor checked.
    auto folder = created(data_folder_in(*base), 0700);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / "session.json";
}

std::vector<fs::path> plain_files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    if (path_has_nul(folder)) {
        return files;
    }
    // The closedir deleter closes the stream on every return. readdir gives no defined order, so
    // the order of the result is unspecified.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        return files;
    }
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        fs::path p = folder / name;
        // Each entry is checked through stat rather than d_type, so a link to a regular file is
        // listed.
        if (is_plain_file(p)) {
            files.push_back(std::move(p));
        }
    }
    return files;
}

std::uint64_t empty_dir_files(const fs::path& folder) {
    const std::vector<fs::path> files = plain_files_in(folder);
    std::uint64_t count = 0;
    for (const auto& p : files) {
        // unlink removes a listed link itself, not its target. Only successful deletions are
        // counted.
        if (::unlink(p.c_str()) == 0) {
            ++count;
        }
    }
    return count;
}

std::expected<fs::path, std::string> copy_clip_into_folder(const fs::path& clip,
                                                           const fs::path& folder) {
    // Opened first, without waiting on a FIFO or device, and copied from the very file checked.
    auto in = open_regular_file(clip, FinalLink::Follow);
    if (!in) {
        return std::unexpected(fmt::format("el clip ya no está en disco: {}", clip.string()));
    }
    std::string name = clip.filename().string();
    // A clip path ending in a separator has an empty filename and is refused here.
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(
            fmt::format("ruta de clip sin nombre de fichero: {}", clip.string()));
    }
    auto fail = [](const fs::path& target, int e) {
        return std::unexpected(
            fmt::format("no se pudo copiar el clip a {}: {}", target.string(), os_error_text(e)));
    };

    fs::path target = folder / name;
    if (path_has_nul(target)) {
        return fail(target, EINVAL);
    }
    // O_EXCL also refuses any link, dangling ones included: a taken name moves on to the next n.
    int out_fd = -1;
    // n starts at 2 because the first try uses the plain name. Example: if "clip.mp4" and "clip
    // (2).mp4" exist, the file becomes "clip (3).mp4". Any error other than EEXIST ends the loop.
    for (unsigned long long n = 2;; ++n) {
        // Mode 0600 at creation keeps the partial copy private until fchmod below gives it the
        // source's bits.
        out_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out_fd >= 0) {
            break;
        }
        if (errno != EEXIST) {
            return fail(target, errno);
        }
        target = folder / numbered_name(name, n);
    }
    FileHandle out(out_fd);

    auto discard = [&](int e) {
        ::unlink(target.c_str());
        return fail(target, e);
    };
    if (int e = copy_bytes(in->file.get(), out.get()); e != 0) {
        return discard(e);
    }
    if (::fchmod(out.get(), in->mode & 0777) != 0) {
        return discard(errno);
    }
    // release hands the descriptor to close, so an error from close is seen and the file is
    // removed.
    if (::close(out.release()) != 0) {
        return discard(errno);
    }
    return target;
}

}  // namespace cq
