#include "backend/session_file.hpp"

#include "backend/auth_records.hpp"
#include "runtime/os_error.hpp"
#include "state/folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace cq {

namespace fs = std::filesystem;

namespace {

// 0 or the errno of the failure; the temporary never outlives a failure.
int replace_file(const fs::path& target, std::string_view bytes) {
    std::string tmp = (target.parent_path() / ".session.json.XXXXXX").string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return errno;
    }
    auto fail = [&](int e) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(tmp.c_str());
        return e;
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) {
        return fail(errno);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    return 0;
}

}  // namespace

std::optional<Session> load_session() {
    auto path = session_file_path();
    if (!path) {
        return std::nullopt;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    auto session = read_session(text.str());
    if (!session) {
        return std::nullopt;
    }
    return std::move(*session);
}

std::expected<void, std::string> save_session(const Session& session) {
    auto path = session_file_path();
    if (!path) {
        return std::unexpected(path.error());
    }
    if (int e = replace_file(*path, write_session(session)); e != 0) {
        return std::unexpected(
            fmt::format("no se pudo escribir {}: {}", path->string(), os_error_text(e)));
    }
    return {};
}

}  // namespace cq
