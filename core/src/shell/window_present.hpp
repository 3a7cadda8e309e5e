#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace cq::shell {

// Shows `window` in front with the keyboard focus for a request the user made somewhere else (a
// tray icon, a panel's menu). The request reaches us without an input event of our own, so a
// window manager that guards the focus would keep the window behind: on X11 it is stamped with
// the X server's time of now. `activation_token`, when the requester gave one, goes with it
// (a startup-notification id on X11, an activation token on Wayland).
void present_with_focus(GtkWindow* window, std::string_view activation_token);

// Maps a hidden window minimised, so that a task bar or the window switcher still reaches it.
// A window that is already shown is left as it is.
void show_minimised(GtkWindow* window);

}  // namespace cq::shell
