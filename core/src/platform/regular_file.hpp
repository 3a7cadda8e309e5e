#pragma once

#include <sys/types.h>

#include <climits>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace cq {

// An open file descriptor, closed when the handle goes.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int get() const { return fd_; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// What to do when the path's last component is a symbolic link.
enum class FinalLink { Follow, Refuse };

struct RegularFile {
    FileHandle file;
    std::uint64_t size = 0;
    mode_t mode = 0;
};

// Opens a regular file for reading. The open never waits (a FIFO without writer, a device), and
// what is read is the file checked, not whatever the path names a moment later. Fails with an
// errno value: EINVAL for a path holding a NUL (the kernel would cut it there) or for anything
// but a regular file, EISDIR for a folder, ELOOP for a refused final link, or the open's own.
std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path,
                                                  FinalLink link);

// Reads a whole regular file of at most `limit` bytes, opened as above. A longer file (or one
// that grows past the limit while read) fails with EFBIG, so nothing unbounded is ever held.
std::expected<std::string, int> read_small_file(const std::filesystem::path& path,
                                                std::size_t limit, FinalLink link);

// The bound for the program's own small files in its folders.
inline constexpr std::size_t kSmallFileLimit = std::size_t{1} << 20;

// The longest path a file can be opened by: PATH_MAX counts the terminating zero. A longer one
// names nothing, wherever it comes from.
inline constexpr std::size_t kLongestPath = PATH_MAX - 1;

}  // namespace cq
