#pragma once

#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"

#include <optional>
#include <string>

namespace cq::test {

// The test's StatusNotifier watcher with one host (tests/shell/fake_sni_watcher.py) on a
// private bus; it ends with the object, and the host with it. A refusing watcher answers
// every registration with an error.
class SniWatcher {
  public:
    enum class Registrations { take, refuse };
    explicit SniWatcher(const SessionBus& bus, Registrations mode = Registrations::take);
    // Items registered so far.
    int items();
    // Registrations refused so far.
    int refusals();
    // Waits until `n` items have been registered.
    bool wait_items(int n, std::chrono::milliseconds limit = 30s);
    // Sends a command and returns its answer (without the "[watcher] " prefix).
    std::optional<std::string> ask(const std::string& command);

  private:
    int count(const std::string& prefix);

    Child proc_;
};

}  // namespace cq::test
