#include "runtime/logger.hpp"

#include "runtime/log_line_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace cq::log {

namespace {

std::mutex& line_mutex() {
    static std::mutex m;
    return m;
}

void write_line(int fd, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    append_log_text(buf, line);
    buf.push_back('\n');
    std::lock_guard lk(line_mutex());
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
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

}  // namespace

void out(std::string_view line) {
    write_line(STDOUT_FILENO, line);
}
void err(std::string_view line) {
    write_line(STDERR_FILENO, line);
}

}  // namespace cq::log
