#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cq::test {

// Records, from its own connection to DISPLAY, when each top-level window is mapped and
// unmapped (or destroyed), with the _NET_WM_PID it carried when it was mapped.
class MapLog {
  public:
    using Clock = std::chrono::steady_clock;

    MapLog();
    ~MapLog();
    MapLog(const MapLog&) = delete;
    MapLog& operator=(const MapLog&) = delete;

    bool watching() const { return thread_.joinable(); }

    // What was seen of one window: how often it was mapped and the longest time it stayed
    // mapped (while still mapped, counted up to now).
    struct Window {
        xcb_window_t id = 0;
        int maps = 0;
        std::chrono::milliseconds longest{0};
    };
    // The windows mapped so far that carried `pid`.
    std::vector<Window> windows_of(std::uint32_t pid) const;
    // The window that now has this id.
    Window window(xcb_window_t w) const;

  private:
    // One window under one owner (the server reuses the ids of windows whose owner is gone).
    struct Record {
        xcb_window_t window = 0;
        std::uint32_t pid = 0;
        int maps = 0;
        bool mapped = false;
        Clock::time_point mapped_since{};
        std::chrono::milliseconds longest{0};
    };
    static std::chrono::milliseconds longest_until(const Record& rec, Clock::time_point now);
    void run();

    xcb_connection_t* c_ = nullptr;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mu_;
    std::vector<Record> records_;
    // The record of each window id now in use.
    std::map<xcb_window_t, std::size_t> current_;
    std::thread thread_;
};

// Top-level windows carrying any _NET_WM_PID we like, made on a connection of our own.
class PidWindows {
  public:
    PidWindows();
    ~PidWindows();
    PidWindows(const PidWindows&) = delete;
    PidWindows& operator=(const PidWindows&) = delete;

    bool ok() const { return c_ != nullptr; }
    // Creates a window for `pid`, mapped or not; returns once the server has handled it.
    xcb_window_t create(std::uint32_t pid, bool mapped);

  private:
    xcb_connection_t* c_ = nullptr;
};

}  // namespace cq::test
