#include "platform/x11_windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace cq {

namespace {

// xcb rather than Xlib: errors come back as values, so a window that vanishes meanwhile never
// reaches a process-wide error handler (which the GUI toolkit owns).
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
  public:
    Connection() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
    }
    ~Connection() {
        if (conn_) {
            // A round trip makes sure every request sent has been handled before we leave.
            std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
            xcb_disconnect(conn_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

    xcb_atom_t atom(std::string_view name) const {
        auto cookie =
            xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookie, nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

  private:
    xcb_connection_t* conn_ = nullptr;
};

std::vector<xcb_window_t> children_of(xcb_connection_t* c, xcb_window_t w) {
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!r) {
        return out;
    }
    auto* kids = xcb_query_tree_children(r.get());
    out.assign(kids, kids + xcb_query_tree_children_length(r.get()));
    return out;
}

// The window's _NET_WM_PID, or nothing when it carries none.
std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
    auto cookie = xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(r.get()), 4);
    return pid;
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

void collect(WindowSearch& search, bool visible_only) {
    Connection conn;
    if (!conn) {
        return;
    }
    auto* c = conn.get();
    xcb_atom_t pid_atom = conn.atom("_NET_WM_PID");
    if (pid_atom == XCB_ATOM_NONE) {
        return;
    }
    auto consider = [&](xcb_window_t w, std::uint32_t pid) {
        if (pid == search.process_id && (!visible_only || viewable(c, w))) {
            search.windows.push_back(w);
        }
    };
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        for (xcb_window_t top : children_of(c, it.data->root)) {
            if (auto pid = window_pid(c, top, pid_atom)) {
                consider(top, *pid);
                continue;
            }
            // A window manager's frame: the client window sits one level below.
            for (xcb_window_t inner : children_of(c, top)) {
                if (auto pid = window_pid(c, inner, pid_atom)) {
                    consider(inner, *pid);
                }
            }
        }
    }
}

}  // namespace

void collect_windows(WindowSearch& search) {
    collect(search, false);
}

void collect_visible_windows(WindowSearch& search) {
    collect(search, true);
}

void hide_window(WindowId window) {
    Connection conn;
    if (!conn) {
        return;
    }
    auto* c = conn.get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) {
        return;
    }
    xcb_unmap_window(c, window);
    // The synthetic UnmapNotify tells a window manager that the window is withdrawn.
    xcb_unmap_notify_event_t ev{};
    ev.response_type = XCB_UNMAP_NOTIFY;
    ev.event = tree->root;
    ev.window = window;
    ev.from_configure = 0;
    char buf[32] = {};
    std::memcpy(buf, &ev, sizeof ev);
    xcb_send_event(c, 0, tree->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, buf);
    xcb_flush(c);
}

void close_window(WindowId window) {
    Connection conn;
    if (!conn) {
        return;
    }
    auto* c = conn.get();
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = conn.atom("WM_PROTOCOLS");
    ev.data.data32[0] = conn.atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    char buf[32] = {};
    std::memcpy(buf, &ev, sizeof ev);
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, buf);
    xcb_flush(c);
}

}  // namespace cq
