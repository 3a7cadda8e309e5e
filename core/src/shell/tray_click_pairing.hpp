#pragma once

#include <chrono>
#include <optional>

namespace cq::shell {

// The double click of a StatusNotifier item. The host sends each click as its own call
// (Activate for the left button, SecondaryActivate for the middle one), so a double click is
// two calls of the same method within the double-click time. The call that completes a pair
// leaves nothing behind: a quick third click starts a new pair (GTK would count it as a triple
// click, which a tray item has no use for).
class TrayClickPairing {
  public:
    enum class Button { primary, secondary };
    using Clock = std::chrono::steady_clock;

    // One click at `now`; true when it completes a double click.
    bool click(Button button, Clock::time_point now, std::chrono::milliseconds double_click_time);
    // Any other call (the right click's menu) comes between two clicks and parts them.
    void reset();

  private:
    struct Pending {
        Button button;
        Clock::time_point at;
    };
    std::optional<Pending> pending_;
};

}  // namespace cq::shell
