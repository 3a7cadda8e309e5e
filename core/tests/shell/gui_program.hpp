#pragma once

#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cq::test {

// A GUI program copied alone into an empty folder, run there on the given X server and
// private session bus, with private folders.
struct Gui {
    Gui(XServer& x, const SessionBus& bus, const std::string& program,
        std::vector<std::string> args = {}, std::map<std::string, std::string> extra = {});
    // The first output line starting with `prefix`.
    std::optional<std::string> line(const std::string& prefix);

    TempDir dir;
    std::optional<Child> proc;
};

// The one viewable window titled "Corvantiquell" (0 and a failure when there is not one).
Window the_main_window(XServer& x);

// The exit code of a status as waitpid gives it; -1 when none or not a normal exit.
int exit_code(std::optional<int> status);

}  // namespace cq::test
