#pragma once

#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <map>
#include <optional>
#include <string>

namespace cq::test {

// A private D-Bus session bus (dbus-run-session), alive while the object lives.
class SessionBus {
  public:
    // Whether the bus answers ListNames from the start; when not, it refuses it (access
    // denied) until answer_list_names().
    enum class ListNames { answered, refused };
    explicit SessionBus(ListNames list_names = ListNames::answered);
    ~SessionBus();
    const std::string& address() const { return address_; }
    // The environment entry for clients of this bus.
    std::map<std::string, std::string> env() const;
    // The bus answers ListNames from now on; done when it returns.
    void answer_list_names();

  private:
    TempDir config_;
    std::optional<Child> runner_;
    std::string address_;
};

}  // namespace cq::test
