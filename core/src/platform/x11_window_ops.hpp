#pragma once

#include "platform/x11_windows.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The window operations on an open connection; callers bound the exchange (x11_connection.hpp).
namespace cq::x11 {

xcb_atom_t atom(xcb_connection_t* c, std::string_view name);
std::vector<xcb_window_t> children_of(xcb_connection_t* c, xcb_window_t w);
// The window's _NET_WM_PID, or nothing when it carries none.
std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom);
bool viewable(xcb_connection_t* c, xcb_window_t w);

// The process's windows: `w` itself when it carries the pid, else its children that do (a window
// manager's frame holds the client one level below).
std::vector<xcb_window_t> windows_at(xcb_connection_t* c, xcb_window_t w, std::uint32_t pid,
                                     xcb_atom_t pid_atom);

void collect(xcb_connection_t* c, WindowSearch& search, bool visible_only);
void hide(xcb_connection_t* c, WindowId window);
void request_close(xcb_connection_t* c, WindowId window);
// A round trip: once it returns, every request sent before has been handled.
void sync(xcb_connection_t* c);

}  // namespace cq::x11
