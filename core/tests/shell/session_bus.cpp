#include "shell/session_bus.hpp"

#include <stdexcept>

namespace cq::test {

SessionBus::SessionBus() {
    // The bus lives as long as the shell below waits on our stdin.
    runner_.emplace(std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null"},
                    std::map<std::string, std::string>{});
    auto address = runner_->wait_line([](const std::string& l) { return l.starts_with("unix:"); });
    if (!address) {
        throw std::runtime_error("dbus-run-session did not start");
    }
    address_ = *address;
}

SessionBus::~SessionBus() {
    // Ending the shell's input ends it, and dbus-run-session then stops its bus.
    runner_->close_stdin();
    runner_->wait_exit(20s);
}

std::map<std::string, std::string> SessionBus::env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

}  // namespace cq::test
