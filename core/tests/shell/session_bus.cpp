#include "shell/session_bus.hpp"

#include <stdexcept>

namespace cq::test {

namespace {

constexpr const char* kConfigHead =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n";

}  // namespace

SessionBus::SessionBus(ListNames list_names) {
    std::vector<std::string> argv{"dbus-run-session"};
    if (list_names == ListNames::refused) {
        // The refusal lives in a file of its own, which the bus no longer finds once it is gone.
        const auto refusal = config_.path() / "refuse-list-names.conf";
        write_file(config_.path() / "bus.conf",
                   std::string(kConfigHead) +
                       "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
                       "  <include ignore_missing=\"yes\">" +
                       refusal.string() + "</include>\n</busconfig>\n");
        write_file(refusal,
                   std::string(kConfigHead) +
                       "<busconfig>\n  <policy context=\"default\">\n"
                       "    <deny send_destination=\"org.freedesktop.DBus\" "
                       "send_interface=\"org.freedesktop.DBus\" send_member=\"ListNames\"/>\n"
                       "  </policy>\n</busconfig>\n");
        argv.push_back("--config-file=" + (config_.path() / "bus.conf").string());
    }
    // The bus lives as long as the shell below waits on our stdin.
    argv.insert(argv.end(),
                {"--", "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null"});
    runner_.emplace(argv, std::map<std::string, std::string>{});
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

void SessionBus::answer_list_names() {
    std::filesystem::remove(config_.path() / "refuse-list-names.conf");
    Child reload({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"},
                 env());
    const auto status = reload.wait_exit();
    if (!status || *status != 0) {
        throw std::runtime_error("the bus did not read its configuration again");
    }
}

}  // namespace cq::test
