#pragma once

#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"

#include <optional>
#include <string>

namespace cq::test {

// The test's StatusNotifier watcher (tests/shell/fake_sni_watcher.py) on a private bus; it ends
// with the object, and its host with it.
class SniWatcher {
  public:
    enum class Mode {
        with_host,     // a watcher and a panel that reads every item registered
        refuse,        // a watcher that answers every registration with an error
        without_host,  // a watcher that says a host is there, with none behind it
        host_only,     // a panel that registers with the watcher on the bus and reads its items
    };
    explicit SniWatcher(const SessionBus& bus, Mode mode = Mode::with_host);
    // Items registered so far (for a panel: read so far).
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
