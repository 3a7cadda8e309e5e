/*
 * Inspects the X11 window tree around a docked GtkStatusIcon to tell whether an XEmbed tray really
 * shows it. holders walks from the icon's window up through its parents toward the root and
 * reports whether any of them is fully transparent. tray_shows_icon also requires the icon to be
 * embedded and viewable. tray_lets_icon_show only requires a non-root holder, none of them
 * transparent. Both run inside a GDK error trap, so a tray that vanishes mid-query yields false
 * rather than an X error, and both return false when the display is not X11.
 */
#include "shell/tray_embedder.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace cq::shell {

namespace {

// A tray's window sits a few levels below the root at most.
constexpr int kMaxDepth = 16;

}  // namespace

#ifdef GDK_WINDOWING_X11

namespace {

// none means the window sits directly on the root or could not be queried; opaque means at least
// one holder exists and none has opacity 0.
enum class Holders { opaque, transparent, none };

// The windows that hold `at`, from its parent up to the one on the root: whether any is fully
// transparent, or none holds it.
Holders holders(GdkDisplay* display, ::Window at) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    const Atom opacity = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_OPACITY");
    Holders found = Holders::none;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, at, &root, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        // Reaching the root ends the walk, so the root window itself is never checked for opacity.
        if (parent == 0 || parent == root) {
            break;
        }
        at = parent;
        // Any parent below the root makes the answer opaque unless a transparent one follows;
        // kMaxDepth caps the walk at 16 parents.
        found = Holders::opaque;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, at, opacity, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            const bool clear =
                format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) == 0;
            XFree(data);
            if (clear) {
                return Holders::transparent;
            }
        }
    }
    return found;
}

GdkDisplay* x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

}  // namespace

#endif

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool tray_shows_icon(GtkStatusIcon* icon) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = x11_display();
    if (display == nullptr || !gtk_status_icon_is_embedded(icon)) {
        return false;
    }
    const ::Window at = gtk_status_icon_get_x11_window_id(icon);
    // The tray may go meanwhile; its windows are then simply not there.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    const bool shown =
        at != 0 && XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), at, &attributes) != 0 &&
        attributes.map_state == IsViewable && holders(display, at) != Holders::transparent;
    gdk_x11_display_error_trap_pop_ignored(display);
    return shown;
#else
    (void)icon;
    return false;
#endif
}

bool tray_lets_icon_show(GtkStatusIcon* icon) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = x11_display();
    if (display == nullptr) {
        return false;
    }
    const ::Window at = gtk_status_icon_get_x11_window_id(icon);
    gdk_x11_display_error_trap_push(display);
    const bool lets = at != 0 && holders(display, at) == Holders::opaque;
    gdk_x11_display_error_trap_pop_ignored(display);
    return lets;
#else
    (void)icon;
    return false;
#endif
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace cq::shell
