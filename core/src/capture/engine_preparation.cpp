/*
 * Builds a private copy of the packaged engine under the data folder, with the files it needs to
 * start without a tray icon and with an authenticated websocket; it runs as blocking work.
 * prepare_engine reuses an earlier copy only when the copy's .version marker equals ENGINE_VERSION
 * and the secret file reads back. Otherwise it wipes the copy, copies the package again, makes a
 * new password, and writes global.ini, the websocket config, the secret and finally the marker.
 * Because the marker is written last, a build that stops partway leaves no matching marker, and
 * the next call rebuilds. The returned flag tells the caller whether this was a new build.
 */
#include "capture/engine_preparation.hpp"

#include "platform/file_replace.hpp"
#include "platform/random_uuid.hpp"
#include "platform/regular_file.hpp"
#include "state/utf8_text.hpp"

#include "runtime/os_error.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace fs = std::filesystem;

namespace cq {

namespace {

// Writes `bytes` as the whole file with `mode`, also over an existing, looser file, so a file
// holding the password never stays readable by others.
std::expected<void, std::error_code> write_whole(const fs::path& p, std::string_view bytes,
                                                 mode_t mode) {
    // replace_file reports a plain number, which is read as a generic (errno) code so that
    // os_error_text can describe it.
    if (auto written = replace_file(p, bytes, mode); !written) {
        return std::unexpected(std::error_code(written.error(), std::generic_category()));
    }
    return {};
}

std::optional<std::string> read_trimmed(const fs::path& p) {
    // Any read failure gives nullopt, which the caller treats the same as a mismatch.
    auto bytes = read_small_file(p, kSmallFileLimit, FinalLink::Refuse);
    if (!bytes) {
        return std::nullopt;
    }
    // Bytes that are not valid UTF-8 change under lossy decoding, so comparing the result with the
    // original rejects them.
    if (utf8_lossy(*bytes) != *bytes) {
        return std::nullopt;
    }
    // Trimming lets a file with a trailing newline still match; for example, "abc\n" is read as
    // "abc".
    return std::string(trim_unicode_space(*bytes));
}

std::expected<void, std::string> create_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("no se pudo crear {}: {}", p.string(), os_error_text(ec)));
    }
    return {};
}

}  // namespace

std::string engine_global_ini() {
    return "[General]\nSysTrayEnabled=false\nEnableAutoUpdates=false\n";
}

std::string engine_websocket_config(std::string_view password) {
    // The doubled braces are fmt's escape for literal braces. auth_required makes the client
    // present this password, and the port is the same ENGINE_PORT that setup_engine_outputs
    // connects to.
    return fmt::format(
        "{{\n"
        "  \"alerts_enabled\": false,\n"
        "  \"auth_required\": true,\n"
        "  \"first_load\": false,\n"
        "  \"server_enabled\": true,\n"
        "  \"server_password\": \"{}\",\n"
        "  \"server_port\": {}\n"
        "}}\n",
        password, ENGINE_PORT);
}

// Points inside the private copy, never inside the packaged folder.
fs::path engine_exe_path(const fs::path& engine_dir) {
    return engine_dir / "bin" / "64bit" / "cqengine.exe";
}

// Copies the whole tree, overwriting existing files. The first error stops the copy and leaves
// what was already copied in place.
std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    if (auto r = create_dirs(to); !r) {
        return r;
    }
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("no se pudo leer {}: {}", from.string(), os_error_text(ec)));
    }
    // An error while advancing ends the loop and is reported after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::directory_entry& entry = *it;
        fs::path target = to / entry.path().filename();
        std::error_code kind_ec;
        bool is_link = entry.is_symlink(kind_ec);
        // A symbolic link is never asked whether it is a folder, so a link to a folder is never
        // descended into; it goes to copy_file like a file.
        bool is_dir = !is_link && entry.is_directory(kind_ec);
        if (kind_ec) {
            return std::unexpected(
                fmt::format("entrada inválida en {}: {}", from.string(), os_error_text(kind_ec)));
        }
        if (is_dir) {
            if (auto r = copy_dir_recursive(entry.path(), target); !r) {
                return r;
            }
            continue;
        }
        std::error_code copy_ec;
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) {
            return std::unexpected(fmt::format("no se pudo copiar {}: {}", entry.path().string(),
                                               os_error_text(copy_ec)));
        }
    }
    if (ec) {
        return std::unexpected(
            fmt::format("entrada inválida en {}: {}", from.string(), os_error_text(ec)));
    }
    return {};
}

std::expected<EngineSetup, std::string> prepare_engine(const fs::path& packaged,
                                                       const fs::path& data_base) {
    const fs::path data_dir = data_base / "Corvantiquell";
    const fs::path copy = data_dir / "engine";
    const fs::path secret = data_dir / "engine-secret.txt";
    const fs::path marker = copy / ".version";

    // Both conditions are needed for reuse. For example, a matching marker with a missing secret
    // falls through to a full rebuild with a new password.
    if (auto version = read_trimmed(marker); version && *version == ENGINE_VERSION) {
        if (auto password = read_trimmed(secret)) {
            return EngineSetup{engine_exe_path(copy), *password, false};
        }
    }

    std::error_code ec;
    // symlink_status looks at the entry itself, so an "engine" that is a symbolic link is removed
    // as a link.
    if (fs::exists(fs::symlink_status(copy, ec))) {
        fs::remove_all(copy, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("no se pudo limpiar {}: {}", copy.string(), os_error_text(ec)));
        }
    }
    // The data folder holds the password: private when we are the ones creating it.
    if (!fs::exists(data_dir, ec)) {
        // An existing data folder keeps its current mode; 0700 (minus the umask) applies only to a
        // folder created here.
        fs::create_directories(data_base, ec);
        ::mkdir(data_dir.c_str(), 0700);
    }
    if (auto r = copy_dir_recursive(packaged, copy); !r) {
        return std::unexpected(r.error());
    }
    // A new password on each rebuild, written both to the websocket config and to the secret file,
    // so the two always agree after a full build.
    const std::string password = random_uuid_v4();
    const fs::path obs_dir = copy / "config" / "obs-studio";
    if (auto r = create_dirs(obs_dir); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = write_whole(obs_dir / "global.ini", engine_global_ini(), 0600); !r) {
        return std::unexpected(
            fmt::format("no se pudo escribir global.ini: {}", os_error_text(r.error())));
    }
    const fs::path ws_dir = obs_dir / "plugin_config" / "obs-websocket";
    if (auto r = create_dirs(ws_dir); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = write_whole(ws_dir / "config.json", engine_websocket_config(password), 0600); !r) {
        return std::unexpected(fmt::format("no se pudo escribir la config de obs-websocket: {}",
                                           os_error_text(r.error())));
    }
    // The folder normally exists by now; this call turns a failure to create it into an error text
    // before the secret is written.
    if (auto r = create_dirs(data_dir); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = write_whole(secret, password, 0600); !r) {
        return std::unexpected(
            fmt::format("no se pudo guardar la contraseña: {}", os_error_text(r.error())));
    }
    // The marker holds no secret, hence 0644.
    if (auto r = write_whole(marker, ENGINE_VERSION, 0644); !r) {
        return std::unexpected(
            fmt::format("no se pudo escribir .version: {}", os_error_text(r.error())));
    }
    // first_run is true only on this path, telling the caller that the engine must be restarted
    // for the replay buffer setting to take effect.
    return EngineSetup{engine_exe_path(copy), password, true};
}

}  // namespace cq
