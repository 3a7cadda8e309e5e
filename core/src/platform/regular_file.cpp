/*
 * Owns descriptors through FileHandle and opens regular files so that the open never blocks and
 * the type check and the read use one descriptor; read_small_file builds on open_regular_file for
 * a bounded read.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cq {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Self-move does nothing; otherwise the old descriptor is closed before the other's is taken,
    // leaving the other at -1.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path,
                                                  FinalLink link) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    // O_NONBLOCK keeps the open of a FIFO or device from waiting, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (link == FinalLink::Refuse) {
        flags |= O_NOFOLLOW;
    }
    FileHandle file(::open(path.c_str(), flags));
    if (file.get() < 0) {
        return std::unexpected(errno);
    }
    // fstat on the open descriptor checks the file actually opened, not the path again.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    return RegularFile{std::move(file), static_cast<std::uint64_t>(st.st_size), st.st_mode};
}

std::expected<std::string, int> read_small_file(const std::filesystem::path& path,
                                                std::size_t limit, FinalLink link) {
    auto opened = open_regular_file(path, link);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (opened->size > limit) {
        return std::unexpected(EFBIG);
    }
    // The size is only a hint: the file may change while it is read. One byte over the limit
    // tells a file that grew.
    std::string bytes(static_cast<std::size_t>(opened->size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // A full buffer means the file outgrew its stated size; it grows to at most limit + 1, and
        // filling that byte fails. With size 10 and limit 20: 11 bytes fill, the buffer grows to
        // 21, and filling it gives EFBIG.
        if (done == bytes.size()) {
            if (bytes.size() > limit) {
                return std::unexpected(EFBIG);
            }
            bytes.resize(std::min(limit + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
        }
        ssize_t n = ::read(opened->file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace cq
