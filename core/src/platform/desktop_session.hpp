#pragma once

#include <string_view>

namespace cq {

// The display server of the user's desktop session (Windows has only one kind of desktop).
enum class DesktopSession { X11, Wayland };

// From `XDG_SESSION_TYPE` when it names one of the two, else Wayland when `WAYLAND_DISPLAY` is set
// and not empty, else X11. Null stands for an unset variable.
DesktopSession desktop_session_from(const char* session_type, const char* wayland_display);

// The session this process runs in, read from its environment on every call.
DesktopSession current_desktop_session();

}  // namespace cq
