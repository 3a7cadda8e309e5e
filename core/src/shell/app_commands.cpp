/*
 * Answers the shell's application commands from the fixed AppContext. A constant table maps each
 * name to a function reading the context, and a linear search finds it.
 */
#include "shell/app_commands.hpp"

#include <fmt/format.h>

#include <utility>

namespace cq::shell {

namespace {

ShellResult name(const AppContext& c) {
    return c.package.name;
}

ShellResult version(const AppContext& c) {
    const auto& v = c.package.version;
    // Built from the parsed SemVer parts, not the version text: {1, 2, 3} gives "1.2.3".
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

ShellResult identifier(const AppContext& c) {
    return c.identifier;
}

ShellResult shell_version(const AppContext&) {
    return std::string(kShellVersion);
}

// The program runs from its build folder; no installer package format applies.
ShellResult bundle_type(const AppContext&) {
    return Json(nullptr);
}

ShellResult supports_multiple_windows(const AppContext&) {
    return true;
}

// Application-level listeners exist only on mobile systems: nothing to register here.
ShellResult no_listener(const AppContext&) {
    return Json(nullptr);
}

// Both listener names share one body; a name listed twice would resolve to its first entry.
const std::pair<std::string_view, AppCommand> kAppCommands[] = {
    {"name", &name},
    {"version", &version},
    {"identifier", &identifier},
    {"shell_version", &shell_version},
    {"bundle_type", &bundle_type},
    {"supports_multiple_windows", &supports_multiple_windows},
    {"register_listener", &no_listener},
    {"remove_listener", &no_listener},
};

}  // namespace

AppCommand find_app_command(std::string_view command) {
    for (const auto& [key, body] : kAppCommands) {
        if (key == command) {
            return body;
        }
    }
    // An unknown name gives a null pointer, which the caller has to test before calling.
    return nullptr;
}

}  // namespace cq::shell
