#pragma once

#include "json/json.hpp"
#include "state/command_args.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cq {

struct AppState;

// A command's value (serialised to the page) or its one error text.
using CommandResult = std::expected<Json, std::string>;

// A command body: runs as its own task on a worker thread, after its arguments were read.
using CommandBody =
    std::function<boost::asio::awaitable<CommandResult>(std::shared_ptr<AppState>, CommandArgs)>;

struct CommandEntry {
    std::vector<ArgDecl> args;
    CommandBody body;
};

// The names the page may call, byte for byte.
const std::array<std::string_view, 19>& command_names();
bool is_command_name(std::string_view name);

// The bodies that exist, by name. Each area adds its own in a register_* function that
// default_command_table() calls (app/command_registry.cpp).
class CommandTable {
  public:
    // Throws std::logic_error for a name outside command_names(), for get_pricing_plans (answered
    // by the dispatcher itself) and for a name registered twice.
    void add(std::string_view name, std::vector<ArgDecl> args, CommandBody body);
    const CommandEntry* find(std::string_view name) const;

  private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace cq
