#pragma once

#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"

#include <string>

namespace cq::test {

// The test's stand-in for a desktop's proxy from XEmbed icons to StatusNotifier items
// (bin/fake-xembed-proxy) on the test's X server and bus: it holds the XEmbed tray and hands
// every icon docked there on to the watcher as an item of its own. It ends with the object.
class XembedProxy {
  public:
    XembedProxy(const XServer& x, const SessionBus& bus);
    // Waits until icons have docked `n` times in all, or left `n` times.
    bool wait_docked(int n, std::chrono::milliseconds limit = 30s);
    bool wait_undocked(int n, std::chrono::milliseconds limit = 30s);
    // What it said so far, for a failure's message.
    std::string said();

  private:
    bool wait_count(const std::string& prefix, int n, std::chrono::milliseconds limit);

    Child proc_;
};

}  // namespace cq::test
