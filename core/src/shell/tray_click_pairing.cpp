/*
 * Keeps at most one pending click, which a click of the same button within the double-click time
 * consumes.
 */
#include "shell/tray_click_pairing.hpp"

namespace cq::shell {

bool TrayClickPairing::click(Button button, Clock::time_point now,
                             std::chrono::milliseconds double_click_time) {
    // With a 400 ms double-click time, primary clicks at 0 and 399 ms pair; at 400 ms the second
    // click becomes the new pending one.
    if (pending_ && pending_->button == button && now - pending_->at < double_click_time) {
        pending_.reset();
        return true;
    }
    pending_ = Pending{button, now};
    return false;
}

void TrayClickPairing::reset() {
    pending_.reset();
}

}  // namespace cq::shell
