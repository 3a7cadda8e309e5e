/*
 * Creates top-level X11 windows for a fake engine process and watches them for close requests on a
 * thread of its own. The constructor connects, interns the atoms, creates and maps the windows and
 * waits for one round trip before starting the thread. run() reads events until the connection
 * fails or stop_fd_ is signalled. The destructor signals and joins that thread before
 * disconnecting, because the thread uses conn_ the whole time.
 */
#include "fakes/fake_engine_window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cq::test {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

// Without a display the constructor returns early with conn_ null, no windows and no thread, so
// the destructor has nothing to stop. Window i sits at (10*i, 10*i) and is 200 by 100 pixels. Only
// the first `visible` windows are mapped, but every window carries the pid and lists
// WM_DELETE_WINDOW in WM_PROTOCOLS.
FakeEngineWindows::FakeEngineWindows(int visible, int hidden, bool ignore_close,
                                     std::function<void()> on_close)
    : ignore_close_(ignore_close), on_close_(std::move(on_close)) {
    int screen_no = 0;
    conn_ = xcb_connect(nullptr, &screen_no);
    if (int e = xcb_connection_has_error(conn_)) {
        std::fprintf(stderr, "fake windows: no display (xcb error %d, DISPLAY=%s)\n", e,
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_no && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    xcb_screen_t* screen = it.data;
    xcb_atom_t pid_atom = intern(conn_, "_NET_WM_PID");
    protocols_ = intern(conn_, "WM_PROTOCOLS");
    delete_ = intern(conn_, "WM_DELETE_WINDOW");
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    for (int i = 0; i < visible + hidden; ++i) {
        xcb_window_t w = xcb_generate_id(conn_);
        std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen->root, 10 * i, 10 * i, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, pid_atom, XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, protocols_, XCB_ATOM_ATOM, 32, 1,
                            &delete_);
        if (i < visible) {
            xcb_map_window(conn_, w);
        }
        windows_.push_back(w);
    }
    // A round trip: once it returns the windows exist and the visible ones are viewable.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

FakeEngineWindows::~FakeEngineWindows() {
    // Writing 1 makes stop_fd_ readable, which ends run(). The join must come before
    // xcb_disconnect because the thread still polls conn_.
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
    if (conn_) {
        xcb_disconnect(conn_);
    }
}

void FakeEngineWindows::run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // Events that xcb has already buffered are drained first. poll only sees bytes still
        // waiting on the socket, so it would otherwise sleep past them.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            // The mask clears the high bit that marks events delivered through SendEvent, which is
            // how window managers send WM_DELETE_WINDOW.
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
                if (cm->type == protocols_ && cm->data.data32[0] == delete_) {
                    ++close_requests_;
                    if (!ignore_close_ && on_close_) {
                        on_close_();
                    }
                }
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(conn_)) {
            return;
        }
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            return;
        }
    }
}

}  // namespace cq::test
