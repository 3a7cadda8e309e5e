/*
 * Starts KWin on a test X server and session bus, and reads the window manager's EWMH and ICCCM
 * properties to see which windows it manages, how they are stacked, which one has focus and what
 * state each is in. Kwin starts the global-shortcuts service first and waits until it owns its bus
 * name, and only then starts kwin_x11 and waits for its check window on the root. The remaining
 * helpers open a plain test window, read the server's clock and ask for activation as a task bar
 * would.
 */
#include <X11/Xlib.h>

#include "shell/window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace cq::test {

namespace {

constexpr const char* kKwin = "/usr/bin/kwin_x11";
constexpr const char* kShortcuts = "/usr/bin/kglobalaccel5";

Atom atom(XServer& x, const char* name) {
    return XInternAtom(x.dpy(), name, False);
}

// A property of 32-bit items (at most 1024 of them); empty when the window has none.
std::vector<unsigned long> longs(XServer& x, Window w, const char* name, Atom type) {
    // Wraps XGetWindowProperty for format-32 properties; a request type that does not match, or a
    // different format, gives an empty result.
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Sync first so that requests sent just before this one reach the server before the property
    // is read.
    XSync(x.dpy(), False);
    if (XGetWindowProperty(x.dpy(), w, atom(x, name), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        // Xlib returns format-32 data as an array of C longs, whatever the width of long, so it is
        // copied as unsigned long.
        if (format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

// The window manager's own check window, once it has set it on the root.
bool manager_running(XServer& x) {
    // A zero window id in the property counts as no manager.
    const auto check = longs(x, DefaultRootWindow(x.dpy()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !check.empty() && check[0] != 0;
}

// Whether `name` has an owner on the bus now.
bool name_has_owner(const SessionBus& bus, const char* name) {
    // Opens a new bus connection for each check and closes it again. A connection or call that
    // fails reads as "no owner", so a polling caller just tries again.
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned != FALSE;
}

}  // namespace

Kwin::Kwin(XServer& x, const SessionBus& bus) {
    if (access(kKwin, X_OK) != 0 || access(kShortcuts, X_OK) != 0) {
        throw std::runtime_error("kwin_x11 is not installed (scripts/setup installs it)");
    }
    const auto runtime = home_.path() / "run";
    std::filesystem::create_directories(runtime);
    // XDG_RUNTIME_DIR must be owned by the user and closed to everyone else.
    chmod(runtime.c_str(), 0700);
    auto env = x.env();
    // std::map::merge keeps the entry from the X server if both maps have the same key.
    env.merge(bus.env());
    env["HOME"] = home_.path().string();
    env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    env["XDG_DATA_HOME"] = (home_.path() / "data").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["QT_QPA_PLATFORM"] = "xcb";
    // No compositing: nothing of it is under test, and the X server has no OpenGL.
    env["KWIN_COMPOSE"] = "N";
    // KWin's global shortcuts service, started here rather than by the bus: a service the bus
    // starts would outlive the test and hold its output open.
    shortcuts_.emplace(std::vector<std::string>{kShortcuts}, env, home_.path().string());
    if (!wait_until([&] { return name_has_owner(bus, "org.kde.kglobalaccel"); }, 60s)) {
        throw std::runtime_error("kglobalaccel5 did not start");
    }
    // --replace lets kwin take over from any manager already running on this display.
    proc_.emplace(std::vector<std::string>{kKwin, "--replace"}, env, home_.path().string());
    // Stops waiting early if kwin exits. The second check then tells a real start apart from an
    // early exit or a timeout.
    if (!wait_until([&] { return manager_running(x) || !proc_->running(); }, 60s) ||
        !manager_running(x)) {
        std::string said;
        for (const auto& l : proc_->err_lines()) {
            said += "\n  " + l;
        }
        throw std::runtime_error("kwin_x11 did not start:" + said);
    }
}

std::vector<Window> managed_windows(XServer& x) {
    return longs(x, DefaultRootWindow(x.dpy()), "_NET_CLIENT_LIST", XA_WINDOW);
}

std::vector<Window> stacking(XServer& x) {
    return longs(x, DefaultRootWindow(x.dpy()), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

// _NET_CLIENT_LIST_STACKING runs from bottom to top, so a later position means higher. A window
// missing from the list is never above and never below.
bool stacked_above(XServer& x, Window upper, Window lower) {
    const auto order = stacking(x);
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
}

// Returns 0 when no managed window has this title and also when more than one has it, so only an
// unambiguous match is returned.
Window managed_window_named(XServer& x, const std::string& title) {
    std::vector<Window> found;
    for (const Window w : managed_windows(x)) {
        const auto names = x.names(w);
        if (std::find(names.begin(), names.end(), title) != names.end()) {
            found.push_back(w);
        }
    }
    return found.size() == 1 ? found[0] : 0;
}

// Walks up from the focused window, because focus may sit on a child of `w`. The walk stops as
// soon as the parent is the root, since the current window is then top level, for example the
// frame. It also stops after 8 levels, or at None or PointerRoot.
bool has_focus(XServer& x, Window w) {
    ::Window at = x.focus();
    // A top-level window is a few levels below the root at most, inside its frame.
    for (int depth = 0; depth < 8 && at != 0 && at != PointerRoot; ++depth) {
        if (at == w) {
            return true;
        }
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(x.dpy(), at, &root, &parent, &children, &n)) {
            return false;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root) {
            return false;
        }
        at = parent;
    }
    return false;
}

// By ICCCM, 1 is Normal and 3 is Iconic. A missing property gives 0, the same as Withdrawn.
long wm_state(XServer& x, Window w) {
    const auto state = longs(x, w, "WM_STATE", atom(x, "WM_STATE"));
    return state.empty() ? 0 : static_cast<long>(state[0]);
}

// Reads the window's own hint for its initial state, not the state the manager gave it.
bool asks_iconic(XServer& x, Window w) {
    XSync(x.dpy(), False);
    XWMHints* hints = XGetWMHints(x.dpy(), w);
    if (hints == nullptr) {
        return false;
    }
    const bool iconic = (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
    XFree(hints);
    return iconic;
}

std::vector<std::string> net_wm_state(XServer& x, Window w) {
    std::vector<std::string> names;
    for (const unsigned long a : longs(x, w, "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(x.dpy(), a);
        if (name != nullptr) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

// Appending zero bytes still changes the property and produces a PropertyNotify event that carries
// the server's timestamp. XWindowEvent blocks until that event arrives, and the temporary window
// is destroyed afterwards.
unsigned long server_time(XServer& x) {
    // A property change is stamped with the server's time.
    Display* dpy = x.dpy();
    const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, w, PropertyChangeMask);
    const Atom stamp = atom(x, "CQ_TEST_TIME");
    XChangeProperty(dpy, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(dpy, w, PropertyChangeMask, &ev);
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    return ev.xproperty.time;
}

Window open_plain_window(XServer& x, const std::string& title) {
    Display* dpy = x.dpy();
    const ::Window w =
        XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 400, 300, 0, 0, 0x406080);
    XStoreName(dpy, w, title.c_str());
    // Sets both WM_NAME and the UTF-8 _NET_WM_NAME, so the title can be matched under either name.
    XChangeProperty(dpy, w, atom(x, "_NET_WM_NAME"), atom(x, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XWMHints hints{};
    // The input hint set to True lets the manager give the window keyboard focus.
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(dpy, w, &hints);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
}

// Sends the EWMH activation request to the root with the current server time, so the manager does
// not treat the request as stale. It does not wait for the result; callers have to poll focus or
// stacking.
void activate_as_task_bar(XServer& x, Window w) {
    const unsigned long now = server_time(x);
    Display* dpy = x.dpy();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(x, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager or task bar: the user's own choice
    ev.xclient.data.l[1] = static_cast<long>(now);
    // 0 means the requester has no window of its own that is active now.
    ev.xclient.data.l[2] = 0;
    // EWMH requires these two masks on the root for requests addressed to the window manager.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
}

}  // namespace cq::test
