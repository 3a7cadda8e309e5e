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

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

bool tray_shows_icon(GtkStatusIcon* icon) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || !gtk_status_icon_is_embedded(icon)) {
        return false;
    }
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    const Atom opacity = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_OPACITY");
    ::Window at = gtk_status_icon_get_x11_window_id(icon);
    // The tray may go meanwhile; its windows are then simply not there.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    bool shown = at != 0 && XGetWindowAttributes(dpy, at, &attributes) != 0 &&
                 attributes.map_state == IsViewable;
    // The windows that hold the icon, from its parent up to the one on the root.
    for (int depth = 0; depth < kMaxDepth && shown; ++depth) {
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
        if (parent == 0 || parent == root) {
            break;
        }
        at = parent;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, at, opacity, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            shown = !(format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) == 0);
            XFree(data);
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return shown;
#else
    (void)icon;
    return false;
#endif
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace cq::shell
