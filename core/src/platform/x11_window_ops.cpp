#include "platform/x11_window_ops.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace cq::x11 {

namespace {

// xcb rather than Xlib: errors come back as values, so a window that vanishes meanwhile never
// reaches a process-wide error handler (which the GUI toolkit owns).
template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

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

std::vector<xcb_window_t> windows_at(xcb_connection_t* c, xcb_window_t w, std::uint32_t pid,
                                     xcb_atom_t pid_atom) {
    std::vector<xcb_window_t> out;
    if (auto own = window_pid(c, w, pid_atom)) {
        if (*own == pid) {
            out.push_back(w);
        }
        return out;
    }
    for (xcb_window_t inner : children_of(c, w)) {
        if (window_pid(c, inner, pid_atom) == pid) {
            out.push_back(inner);
        }
    }
    return out;
}

void collect(xcb_connection_t* c, WindowSearch& search, bool visible_only) {
    xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");
    if (pid_atom == XCB_ATOM_NONE) {
        return;
    }
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        for (xcb_window_t top : children_of(c, it.data->root)) {
            for (xcb_window_t w : windows_at(c, top, search.process_id, pid_atom)) {
                if (!visible_only || viewable(c, w)) {
                    search.windows.push_back(w);
                }
            }
        }
    }
}

void hide(xcb_connection_t* c, WindowId window) {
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

void request_close(xcb_connection_t* c, WindowId window) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom(c, "WM_PROTOCOLS");
    ev.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    char buf[32] = {};
    std::memcpy(buf, &ev, sizeof ev);
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, buf);
    xcb_flush(c);
}

void sync(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace cq::x11
