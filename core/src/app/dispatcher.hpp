#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"
#include "state/command_table.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cq {

struct AppState;

// Answers one call exactly once.
using CommandReply = std::move_only_function<void(CommandResult)>;

// The text a shell answers for a name that is not a command (or whose body does not exist yet).
std::string command_not_found_text(std::string_view name);

// Routes the page's calls to the command bodies. Keeps no state of its own beyond the table.
class Dispatcher {
  public:
    // Every body registered by default_command_table().
    explicit Dispatcher(std::shared_ptr<AppState> state);
    Dispatcher(std::shared_ptr<AppState> state, CommandTable table);

    // False: not a command, `reply` is never called (the shell answers command_not_found_text).
    // Else `reply` is called exactly once: at once on this thread for get_pricing_plans, later
    // from a worker thread for the others, after their arguments were read and body ran.
    // `args` is moved along, never copied: it is the page's data. `memory`, what `args` holds in
    // the commands' shared count (CommandMemory), is kept with the arguments until the call
    // ends.
    bool invoke(std::string_view name, Json args, CommandReply reply, HeldShare memory = {});

  private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<const CommandTable> table_;
};

}  // namespace cq
