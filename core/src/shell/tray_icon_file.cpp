/*
 * Writes the tray icon as a PNG into a private per-user folder so a StatusNotifier host can load
 * it by name. icon_folder picks the folder, and its parent is created if missing. private_folder
 * then creates or checks the folder and each level of hicolor/32x32/apps from the top down, since
 * mkdir makes only one level at a time. The pixbuf is encoded once and the same buffer is written
 * to both places. Any failure stops at that step with a Spanish error text.
 */
#include "shell/tray_icon_file.hpp"

#include "runtime/os_error.hpp"
#include "shell/rgba_pixbuf.hpp"
#include "state/folders.hpp"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cq::shell {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> icon_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored, and the data folder is used instead.
    if (runtime != nullptr && fs::path(runtime).is_absolute()) {
        return fs::path(runtime) / "corvantiquell";
    }
    auto base = data_base_dir();
    if (!base) {
        return std::unexpected(base.error());
    }
    return data_folder_in(*base) / "tray";
}

// Creates `dir` (0700) when missing; an existing one must be a real folder of this user, and
// is made private.
std::expected<void, std::string> private_folder(const fs::path& dir) {
    if (path_has_nul(dir)) {
        return std::unexpected(std::string("ruta no válida"));
    }
    // EEXIST is accepted so an existing folder gets checked instead; lstat rather than stat makes
    // a symlink fail S_ISDIR and be refused.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(
            fmt::format("no se pudo crear {}: {}", dir.string(), os_error_text(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return std::unexpected(fmt::format("{} no es una carpeta propia", dir.string()));
    }
    // Only the permission bits are compared: a folder at 0755 is narrowed to 0700, while one
    // already at exactly 0700 skips chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(
            fmt::format("no se pudo proteger {}: {}", dir.string(), os_error_text(errno)));
    }
    return {};
}

std::expected<void, std::string> write_file(const fs::path& file, const gchar* data, gsize size) {
    GError* error = nullptr;
    // CONSISTENT replaces the file through a temporary file and a rename, so a host never reads a
    // half-written PNG; new files get mode 0600.
    if (!g_file_set_contents_full(file.c_str(), data, static_cast<gssize>(size),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        std::string text = fmt::format("no se pudo escribir {}: {}", file.string(),
                                       error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> write_tray_icon(const RgbaImage& icon) {
    auto dir = icon_folder();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    if (auto parent = dir->parent_path(); !parent.empty() && !fs::is_directory(parent)) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("no se pudo crear {}: {}", parent.string(), os_error_text(ec)));
        }
    }
    const fs::path themed = fs::path("hicolor") / "32x32" / "apps";
    for (const fs::path& d : {*dir, *dir / "hicolor", *dir / "hicolor" / "32x32", *dir / themed}) {
        if (auto made = private_folder(d); !made) {
            return std::unexpected(made.error());
        }
    }
    GdkPixbuf* pb = pixbuf_from_rgba(icon);
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool encoded = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", &error, nullptr);
    g_object_unref(pb);
    if (!encoded) {
        std::string text = fmt::format("no se pudo codificar el icono: {}",
                                       error != nullptr ? error->message : "");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    const std::string name = std::string(kTrayIconName) + ".png";
    auto written = write_file(*dir / name, png, size);
    // The themed copy is written only if the first write succeeded, and png is freed on every path
    // once encoded.
    if (written) {
        written = write_file(*dir / themed / name, png, size);
    }
    g_free(png);
    if (!written) {
        return std::unexpected(written.error());
    }
    return *dir;
}

}  // namespace cq::shell
