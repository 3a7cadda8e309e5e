/*
 * Fakes an X display that accepts connections and never replies. The constructor binds the first
 * free abstract socket, points DISPLAY at it and starts run() on a thread. That thread accepts
 * clients into clients_ until stop_fd_ is signalled. The destructor stops the thread, closes every
 * fd and restores DISPLAY.
 */
#include "fakes/silent_display.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cq::test {

SilentDisplay::SilentDisplay() {
    if (const char* d = std::getenv("DISPLAY")) {
        old_display_ = d;
    }
    // Display numbers far above what X servers take; the first free one is used.
    for (int n = 900 + getpid() % 5000; n < 7000 && listener_ < 0; ++n) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        // sun_path's first byte stays zero, which places the name in the abstract namespace. len
        // counts only the bytes used, because such names have no terminating NUL. Starting numbers
        // run from 900 to 5899 depending on the pid.
        std::memcpy(addr.sun_path + 1, path.data(), path.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(s, 16) == 0) {
            listener_ = s;
            setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        } else {
            close(s);
        }
    }
    // If no number up to 6999 binds, no thread is started and listening() is false.
    if (listener_ < 0) {
        return;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

SilentDisplay::~SilentDisplay() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    // The clients are closed only after the thread has joined, so clients_ no longer changes.
    for (int c : clients_) {
        close(c);
    }
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
    if (listener_ >= 0) {
        close(listener_);
    }
    if (old_display_) {
        setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

int SilentDisplay::accepted() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(clients_.size());
}

void SilentDisplay::run() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Kept open and never read or answered.
                std::lock_guard lk(mu_);
                clients_.push_back(c);
            }
        }
    }
}

}  // namespace cq::test
