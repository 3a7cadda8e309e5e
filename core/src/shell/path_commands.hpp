#pragma once

#include "json/json.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_types.hpp"

#include <string>
#include <string_view>

namespace cq::shell {

// The path set: text operations on POSIX paths. Nothing here touches the file system.
using PathCommand = ShellResult (*)(const AppContext&, const Json& args);

// The body of one path command; none for a name outside the set.
PathCommand find_path_command(std::string_view command);

// "." and ".." resolved by text, repeated and trailing slashes dropped; "." for an empty result.
std::string normalize_path(std::string_view path);

}  // namespace cq::shell
