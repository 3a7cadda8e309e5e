#pragma once

#include <optional>
#include <string>

namespace cq {

// The capture side's health as the page's status bar shows it.
struct CaptureStatus {
    bool connected = false;
    std::optional<std::string> last_problem;
};

}  // namespace cq
