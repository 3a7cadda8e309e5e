/*
 * Two helpers for tests against the X server named by DISPLAY, each on a connection of its own.
 * MapLog asks every screen's root for substructure-notify events; a background thread turns map,
 * unmap and destroy notices into records keyed by window id and the _NET_WM_PID read at map time,
 * and windows_of and window read those records under the same mutex. PidWindows creates plain
 * top-level windows carrying a chosen _NET_WM_PID, mapped or not, and returns only after the
 * server has handled the requests.
 */
#include "fakes/x11_map_log.hpp"

#include "fakes/fake_engine_window.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cq::test {

namespace {

// A request with a reply flushes the connection and waits for the server's answer, so every
// request sent before it has been handled; the reply itself is thrown away.
void round_trip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

MapLog::MapLog() {
    c_ = xcb_connect(nullptr, nullptr);
    // On a failed connection no thread starts, so watching() is false; c_ keeps the failed
    // connection, which the destructor still disconnects.
    if (xcb_connection_has_error(c_)) {
        return;
    }
    pid_atom_ = intern(c_, "_NET_WM_PID");
    // Substructure notify on a root delivers map, unmap and destroy notices for its children,
    // which are the top-level windows.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it)) {
        xcb_change_window_attributes(c_, it.data->root, XCB_CW_EVENT_MASK, &mask);
    }
    // The event masks are in place before the constructor returns, so windows mapped afterwards
    // are not missed.
    round_trip(c_);
    // The thread starts last, once pid_atom_ and the masks are set.
    thread_ = std::thread([this] { run(); });
}

MapLog::~MapLog() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    xcb_disconnect(c_);
}

void MapLog::run() {
    while (!stop_ && !xcb_connection_has_error(c_)) {
        // Waits at most 20 ms for input so stop_ is checked often, then drains every queued event.
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        poll(&p, 1, 20);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            // The time is taken when the event is dequeued, so durations can run up to one poll
            // interval late.
            const auto now = Clock::now();
            // The low seven bits are the event code; the high bit marks an event sent by a client.
            const auto type = ev->response_type & 0x7f;
            // Synthetic notices (a hider's withdraw notice) are not what the server did.
            const bool synthetic = ev->response_type & 0x80;
            if (type == XCB_MAP_NOTIFY && !synthetic) {
                xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(ev)->window;
                std::uint32_t pid = 0;
                // Asks for one 32-bit CARDINAL; a window without the property, or with another
                // format, keeps pid 0.
                auto* r = xcb_get_property_reply(
                    c_, xcb_get_property(c_, 0, w, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
                if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
                    std::memcpy(&pid, xcb_get_property_value(r), 4);
                }
                std::free(r);
                // The lock is taken only after the property round trip, so readers are not held up
                // by it.
                std::lock_guard lk(mu_);
                // Window ids are reused once their owner is gone: a new owner, a new record.
                auto it = current_.find(w);
                // For example, id 0x400001 mapped under pid 10 and later under pid 20 gets a
                // second record, and the first stays in records_ for windows_of(10).
                if (it == current_.end() || records_[it->second].pid != pid) {
                    records_.push_back(Record{w, pid});
                    it = current_.insert_or_assign(w, records_.size() - 1).first;
                }
                Record& rec = records_[it->second];
                rec.maps++;
                rec.mapped = true;
                rec.mapped_since = now;
            } else if ((type == XCB_UNMAP_NOTIFY && !synthetic) || type == XCB_DESTROY_NOTIFY) {
                xcb_window_t w = type == XCB_UNMAP_NOTIFY
                                     ? reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window
                                     : reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window;
                std::lock_guard lk(mu_);
                if (auto it = current_.find(w); it != current_.end()) {
                    Record& rec = records_[it->second];
                    // The running stretch is folded into longest before mapped is cleared; an
                    // unmap of an unknown or already unmapped window changes nothing.
                    if (rec.mapped) {
                        rec.longest = longest_until(rec, now);
                        rec.mapped = false;
                    }
                    // The id leaves current_, but its record stays in records_ for windows_of.
                    if (type == XCB_DESTROY_NOTIFY) {
                        current_.erase(it);
                    }
                }
            }
            std::free(ev);
        }
    }
}

// E.g. a record with longest 300 ms, mapped for the last 500 ms, gives 500 ms.
std::chrono::milliseconds MapLog::longest_until(const Record& rec, Clock::time_point now) {
    auto longest = rec.longest;
    if (rec.mapped) {
        longest = std::max(
            longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - rec.mapped_since));
    }
    return longest;
}

// Includes destroyed windows and earlier owners of reused ids, in the order they were first
// mapped.
std::vector<MapLog::Window> MapLog::windows_of(std::uint32_t pid) const {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    std::vector<Window> out;
    for (const Record& rec : records_) {
        if (rec.pid == pid) {
            out.push_back(Window{rec.window, rec.maps, longest_until(rec, now)});
        }
    }
    return out;
}

// Only the id's live record counts; an unknown or destroyed id gives zero maps and 0 ms.
MapLog::Window MapLog::window(xcb_window_t w) const {
    std::lock_guard lk(mu_);
    auto it = current_.find(w);
    if (it == current_.end()) {
        return Window{w, 0, std::chrono::milliseconds{0}};
    }
    const Record& rec = records_[it->second];
    return Window{w, rec.maps, longest_until(rec, Clock::now())};
}

// On failure the connection is released and c_ set to null, so ok() is false; create must not be
// called then.
PidWindows::PidWindows() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
        xcb_disconnect(c_);
        c_ = nullptr;
    }
}

PidWindows::~PidWindows() {
    if (c_) {
        xcb_disconnect(c_);
    }
}

// Uses the first screen only: a 100 x 80 window at the root's origin with a white background.
xcb_window_t PidWindows::create(std::uint32_t pid, bool mapped) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t w = xcb_generate_id(c_);
    std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    // The property is set before the map request, so it is already there when a watcher reads it
    // on the map notice.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    if (mapped) {
        xcb_map_window(c_, w);
    }
    round_trip(c_);
    return w;
}

}  // namespace cq::test
