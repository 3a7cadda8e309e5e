/*
 * Loads and saves the stored sign-in at the path from session_file_path, reading through
 * read_session and writing through write_session. Loading turns every failure into nothing; saving
 * reports the path and the OS error text.
 */
#include "backend/session_file.hpp"

#include "backend/auth_records.hpp"
#include "platform/file_replace.hpp"
#include "platform/regular_file.hpp"
#include "runtime/os_error.hpp"
#include "state/folders.hpp"

#include <fmt/format.h>

namespace cq {

namespace fs = std::filesystem;

std::optional<Session> load_session() {
    auto path = session_file_path();
    if (!path) {
        return std::nullopt;
    }
    // A FIFO, a device or an endless file here must not hang or swell the start-up.
    auto text = read_small_file(*path, kSmallFileLimit, FinalLink::Refuse);
    if (!text) {
        return std::nullopt;
    }
    auto session = read_session(*text);
    if (!session) {
        return std::nullopt;
    }
    return std::move(*session);
}

std::expected<void, std::string> save_session(const Session& session) {
    auto path = session_file_path();
    if (!path) {
        // Without a session folder the error text from session_file_path is passed back as it is.
        return std::unexpected(path.error());
    }
    // Mode 0600 gives the owner read and write access and everyone else none.
    if (auto written = replace_file(*path, write_session(session), 0600); !written) {
        return std::unexpected(fmt::format("no se pudo escribir {}: {}", path->string(),
                                           os_error_text(written.error())));
    }
    return {};
}

}  // namespace cq
