#include "app/dispatcher.hpp"

#include "app/command_registry.hpp"
#include "app/plan_catalogue.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace cq {

std::string command_not_found_text(std::string_view name) {
    return fmt::format("comando desconocido: {}", name);
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state)
    : Dispatcher(std::move(state), default_command_table()) {}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, CommandTable table)
    : state_(std::move(state)), table_(std::make_shared<const CommandTable>(std::move(table))) {}

bool Dispatcher::invoke(std::string_view name, Json args, CommandReply reply, HeldShare memory) {
    if (name == "get_pricing_plans") {
        reply(pricing_plans_json());
        return true;
    }
    const CommandEntry* entry = table_->find(name);
    if (entry == nullptr) {
        return false;  // unknown, or a command whose body is not built
    }
    // The task keeps the table alive: the dispatcher may go before its calls finish.
    boost::asio::co_spawn(
        state_->executor,
        [table = table_, entry, state = state_, command = std::string(name), args = std::move(args),
         reply = std::move(reply),
         memory = std::move(memory)]() mutable -> boost::asio::awaitable<void> {
            CommandResult result;
            auto read = read_command_args(command, entry->args, std::move(args), std::move(memory));
            if (!read) {
                result = std::unexpected(std::move(read.error()));
            } else {
                try {
                    // Built outside the co_await: g++ 12 mishandles temporaries inside it.
                    auto task = entry->body(state, std::move(*read));
                    result = co_await std::move(task);
                } catch (const std::exception& e) {
                    // A body must not throw; the page still gets its one answer.
                    result = std::unexpected(
                        fmt::format("error interno del comando {}: {}", command, e.what()));
                }
            }
            reply(std::move(result));
        },
        boost::asio::detached);
    return true;
}

}  // namespace cq
