#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cq::test {

// An "X server" that accepts every connection and never answers: a local display (abstract
// socket) on a free number. While it lives, DISPLAY names it; the old value comes back after.
class SilentDisplay {
  public:
    SilentDisplay();
    ~SilentDisplay();
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Connections accepted so far.
    int accepted() const;

  private:
    void run();

    int listener_ = -1;
    int stop_fd_ = -1;
    std::optional<std::string> old_display_;
    mutable std::mutex mu_;
    std::vector<int> clients_;
    std::thread thread_;
};

}  // namespace cq::test
