#pragma once

#include "json/json.hpp"
#include "shell/shell_types.hpp"

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace cq::shell {

// One window command on the window the call came from. Positions and sizes are physical
// pixels: GTK's logical pixels times the scale factor.
struct WindowCall {
    GtkWindow* window = nullptr;
    std::vector<std::string> labels;  // every window of the program, "main" first
    const Json& args;
};

using WindowCommand = ShellResult (*)(const WindowCall&);

// The body of one window command: the read-only queries and the maximize toggle; none for a
// name outside the set (every other command changes a window and is not granted).
WindowCommand find_window_command(std::string_view command);

}  // namespace cq::shell
