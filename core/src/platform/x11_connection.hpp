#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace cq {

// How long one exchange with the X server may take; past it the server counts as gone.
inline constexpr std::chrono::milliseconds X11_EXCHANGE_LIMIT{2000};

// A connection to the display named by DISPLAY, used by `work` on a thread of its own. The
// connection runs over a socket that we opened ourselves, so it can be shut down from here:
// every wait of xcb on it then ends at once, with an error, whatever the server does or does
// not answer. Without a display, or when it cannot be reached, `work` does not run.
class X11Worker {
  public:
    explicit X11Worker(std::function<void(xcb_connection_t*)> work);
    // Shuts the connection down and lets the thread end.
    ~X11Worker();
    X11Worker(const X11Worker&) = delete;
    X11Worker& operator=(const X11Worker&) = delete;

    // Waits until `deadline` for the thread to end; true when it has.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Runs `work` as one exchange within X11_EXCHANGE_LIMIT. False when it did not end in time: it
// was then cut off, and whatever it gathered must be ignored.
bool run_x11_exchange(std::function<void(xcb_connection_t*)> work);

}  // namespace cq
