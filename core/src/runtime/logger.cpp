/*
 * Builds each log line in a buffer of its own, adds a line break, and writes it to standard output
 * or standard error while holding one process-wide mutex, so lines from different threads never
 * interleave. The formatted variants format into a fixed buffer of kHeadRead bytes and pass on the
 * full formatted length, so the omission note counts the bytes that were never stored.
 */
#include "runtime/logger.hpp"

#include "runtime/log_line_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace cq::log {

namespace {

// What append_log_text needs of a longer text: the part kept and the last character's rest.
constexpr std::size_t kHeadRead = kLogTextKept + 3;

// A single mutex for both descriptors, so stdout and stderr writes are also serialised against
// each other.
std::mutex& line_mutex() {
    static std::mutex m;
    return m;
}

void write_line(int fd, std::string_view head, std::size_t whole_size) {
    std::string buf;
    buf.reserve(std::min(head.size(), kLogTextKept) + 32);
    append_log_text(buf, head, whole_size);
    buf.push_back('\n');
    // The escaping happens before the lock is taken, so only the write itself is serialised.
    std::lock_guard lk(line_mutex());
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        // write may take fewer bytes than asked. The loop resumes at the first unwritten byte and
        // retries after EINTR.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report a failed log write
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void write_formatted(int fd, fmt::string_view format, fmt::format_args args) {
    std::array<char, kHeadRead> head;
    // vformat_to_n stores at most head.size() bytes but reports the full length. A 10,000-byte
    // result gives a 4099-byte head and whole_size 10,000.
    const auto formatted = fmt::vformat_to_n(head.data(), head.size(), format, args);
    write_line(fd, std::string_view(head.data(), std::min(formatted.size, head.size())),
               formatted.size);
}

}  // namespace

void out(std::string_view line) {
    write_line(STDOUT_FILENO, line, line.size());
}
void err(std::string_view line) {
    write_line(STDERR_FILENO, line, line.size());
}

void vout(fmt::string_view format, fmt::format_args args) {
    write_formatted(STDOUT_FILENO, format, args);
}
void verr(fmt::string_view format, fmt::format_args args) {
    write_formatted(STDERR_FILENO, format, args);
}

}  // namespace cq::log
