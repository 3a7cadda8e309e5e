#pragma once

#include "shell/app_context.hpp"
#include "shell/shell_types.hpp"

#include <string_view>

namespace cq::shell {

// The shell's own version: the shell is built with the program and carries its version.
inline constexpr const char* kShellVersion = "0.1.0";

// The application set: what the shell reports about the program, from the context alone.
using AppCommand = ShellResult (*)(const AppContext&);

// The body of one application command; none for a name outside the set.
AppCommand find_app_command(std::string_view command);

}  // namespace cq::shell
