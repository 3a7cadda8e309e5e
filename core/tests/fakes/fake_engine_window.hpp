#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

namespace cq::test {

// The atom of `name` on `c`, or XCB_ATOM_NONE when the server gives none.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name);

// Top-level X11 windows of a fake engine process, each carrying _NET_WM_PID and accepting
// WM_DELETE_WINDOW. `on_close` runs on the event thread for every close request that is obeyed;
// with `ignore_close` requests are only counted. Without a display nothing is created.
class FakeEngineWindows {
  public:
    FakeEngineWindows(int visible, int hidden, bool ignore_close, std::function<void()> on_close);
    ~FakeEngineWindows();
    FakeEngineWindows(const FakeEngineWindows&) = delete;
    FakeEngineWindows& operator=(const FakeEngineWindows&) = delete;

    bool has_display() const { return conn_ != nullptr; }
    const std::vector<xcb_window_t>& windows() const { return windows_; }
    int close_requests() const { return close_requests_.load(); }

  private:
    void run();

    xcb_connection_t* conn_ = nullptr;
    std::vector<xcb_window_t> windows_;
    xcb_atom_t protocols_ = 0;
    xcb_atom_t delete_ = 0;
    bool ignore_close_;
    std::function<void()> on_close_;
    std::atomic<int> close_requests_ = 0;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace cq::test
