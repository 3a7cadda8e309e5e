/*
 * Picks the display server from two session variables; desktop_session_from takes them as
 * arguments, and current_desktop_session only reads the environment and passes them on.
 */
#include "platform/desktop_session.hpp"

#include <cstdlib>

namespace cq {

DesktopSession desktop_session_from(const char* session_type, const char* wayland_display) {
    const std::string_view type = session_type ? session_type : "";
    if (type == "wayland") {
        return DesktopSession::Wayland;
    }
    if (type == "x11") {
        return DesktopSession::X11;
    }
    // Any other session type, such as "tty", falls back to this: a set, non-empty WAYLAND_DISPLAY
    // means Wayland.
    const bool wayland = wayland_display && wayland_display[0] != '\0';
    return wayland ? DesktopSession::Wayland : DesktopSession::X11;
}

DesktopSession current_desktop_session() {
    return desktop_session_from(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace cq
