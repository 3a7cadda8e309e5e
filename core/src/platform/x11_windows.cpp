#include "platform/x11_windows.hpp"

#include "platform/x11_connection.hpp"
#include "platform/x11_window_ops.hpp"

#include <memory>

namespace cq {

namespace {

// Each call is one exchange with the X server, cut off at its limit: a server that stops
// answering then counts as one without windows.
void collect_bounded(WindowSearch& search, bool visible_only) {
    auto found = std::make_shared<WindowSearch>(WindowSearch{search.process_id, {}});
    bool ended = run_x11_exchange(
        [found, visible_only](xcb_connection_t* c) { x11::collect(c, *found, visible_only); });
    if (ended) {
        search.windows.insert(search.windows.end(), found->windows.begin(), found->windows.end());
    }
}

}  // namespace

void collect_windows(WindowSearch& search) {
    collect_bounded(search, false);
}

void collect_visible_windows(WindowSearch& search) {
    collect_bounded(search, true);
}

void hide_window(WindowId window) {
    run_x11_exchange([window](xcb_connection_t* c) {
        x11::hide(c, window);
        x11::sync(c);
    });
}

void close_window(WindowId window) {
    run_x11_exchange([window](xcb_connection_t* c) {
        x11::request_close(c, window);
        x11::sync(c);
    });
}

}  // namespace cq
