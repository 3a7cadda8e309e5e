#pragma once

// A real window manager for the window tests, and what a window manager keeps about the windows
// it manages (the desktop's shared hints), as a task bar or a window switcher reads it.

#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cq::test {

// KWin (kwin_x11, compositing off, its own configuration folder) managing the test's X server,
// on the test's session bus, with the shortcuts service it uses; both end with the object.
class Kwin {
  public:
    Kwin(XServer& x, const SessionBus& bus);

  private:
    TempDir home_;
    std::optional<Child> shortcuts_;
    std::optional<Child> proc_;
};

// The windows the window manager manages (_NET_CLIENT_LIST); a hidden window is not one.
std::vector<Window> managed_windows(XServer& x);
// The managed windows from the bottom of the stack to the top (_NET_CLIENT_LIST_STACKING).
std::vector<Window> stacking(XServer& x);
// Whether `upper` is stacked above `lower`, both managed.
bool stacked_above(XServer& x, Window upper, Window lower);
// The one managed window titled `title` (0 when there is not exactly one).
Window managed_window_named(XServer& x, const std::string& title);
// Whether the keyboard focus is on `w` or a window inside it.
bool has_focus(XServer& x, Window w);
// The window's ICCCM state as its window manager set it (WM_STATE): 0 when none (withdrawn),
// 1 normal, 3 iconic.
long wm_state(XServer& x, Window w);
// Whether the window asks to be mapped iconic (WM_HINTS initial state), which a window manager
// acts on when it maps the window.
bool asks_iconic(XServer& x, Window w);
// The window's _NET_WM_STATE atoms, by name.
std::vector<std::string> net_wm_state(XServer& x, Window w);
// The X server's time now.
unsigned long server_time(XServer& x);
// Maps a plain top-level window of the test's own, titled `title`, that takes the focus.
Window open_plain_window(XServer& x, const std::string& title);
// Asks the window manager to activate `w` as a task bar does when its entry is clicked.
void activate_as_task_bar(XServer& x, Window w);

}  // namespace cq::test
