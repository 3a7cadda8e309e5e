#pragma once

#include <cstdint>
#include <vector>

namespace cq {

// An X11 window id; valid across connections to the same display.
using WindowId = std::uint32_t;

// The windows of one process, filled in enumeration order.
struct WindowSearch {
    std::uint32_t process_id = 0;
    std::vector<WindowId> windows;
};

// Each call below is one exchange with the X server, cut off after X11_EXCHANGE_LIMIT
// (x11_connection.hpp); a server that does not answer in time counts as one without windows.

// Top-level windows (and, under a reparenting window manager, the client window one level
// below a frame) whose _NET_WM_PID is the search's process id. Without a display there are no
// windows. `collect_visible_windows` keeps only viewable ones.
void collect_windows(WindowSearch& search);
void collect_visible_windows(WindowSearch& search);

// Hides the window (unmap plus the withdraw notice to the window manager). Errors are ignored.
void hide_window(WindowId window);

// Asks the window's owner to close it (WM_PROTOCOLS / WM_DELETE_WINDOW). Errors are ignored.
void close_window(WindowId window);

}  // namespace cq
