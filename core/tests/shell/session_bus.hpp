#pragma once

#include "shell/x_session.hpp"

#include <map>
#include <optional>
#include <string>

namespace cq::test {

// A private D-Bus session bus (dbus-run-session), alive while the object lives.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    const std::string& address() const { return address_; }
    // The environment entry for clients of this bus.
    std::map<std::string, std::string> env() const;

  private:
    std::optional<Child> runner_;
    std::string address_;
};

}  // namespace cq::test
