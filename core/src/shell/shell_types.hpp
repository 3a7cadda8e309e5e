#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace cq::shell {

// A page call's answer: the value, or one text the page's promise rejects with.
using ShellResult = std::expected<Json, std::string>;
// Called exactly once, from any thread; the shell hands the answer to the main thread.
using ShellReply = std::move_only_function<void(ShellResult)>;
// The core's dispatcher as the shell sees it: false when `name` is none of its commands (the
// reply is then never called). `args` is the page's data, handed over rather than copied, with
// `memory`, what it holds in the commands' shared count, kept until the call ends.
using CommandInvoker =
    std::function<bool(std::string_view name, Json args, ShellReply, HeldShare memory)>;
// The shell's rejection text for a name that is not a command.
using NotFoundText = std::function<std::string(std::string_view name)>;

}  // namespace cq::shell
