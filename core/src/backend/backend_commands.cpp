/*
 * Turns the backend calls into the page's commands and registers them with the command table. Each
 * command goes through with_call, which first obtains the access token from the application state
 * and only then builds a BackendCall from the state's HTTP client, its blocking pool, the base
 * address and that token. The call's result is then mapped to one JSON value: strings pass as JSON
 * strings, records go through their JSON layout, and calls with no value answer null. Registration
 * declares each command's argument names and types, which the handlers then take out of
 * CommandArgs.
 */
#include "backend/backend_commands.hpp"

#include "backend/api_base_url.hpp"
#include "backend/backend_calls.hpp"
#include "backend/login.hpp"
#include "json/record.hpp"
#include "state/app_state.hpp"
#include "state/command_table.hpp"

namespace cq {

namespace {

using Result = std::expected<Json, std::string>;

// Runs `body` with a call for the held token, or fails without sending anything.
template <class Body>
boost::asio::awaitable<Result> with_call(AppState& state, Body body) {
    // Without a token its error text is returned and body never runs, so no request goes out.
    auto token = co_await require_access_token(state);
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    // The base address is read at each command, so a change to the environment applies from the
    // next command on.
    BackendCall call{state.http, state.blocking_pool, api_base_url(), std::move(*token)};
    // The lambdas passed in capture by reference; each command awaits with_call to completion, so
    // the arguments held in its frame outlive the call.
    co_return co_await body(call);
}

template <class T>
Result as_json(std::expected<T, std::string> value) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // A string result, such as a checkout or share address, becomes a JSON string directly; any
    // other type is written through its record layout.
    if constexpr (std::is_same_v<T, std::string>) {
        return Json(std::move(*value));
    } else {
        return json::write_json(*value);
    }
}

// For calls that give no value, success is answered as JSON null.
Result as_null(std::expected<void, std::string> done) {
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return Json(nullptr);
}

}  // namespace

boost::asio::awaitable<Result> list_history(AppState& state, std::optional<std::string> cursor,
                                            std::optional<std::uint32_t> limit) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            // cursor is moved into the call; the lambda runs once per command.
            co_return as_json(co_await fetch_history(call, std::move(cursor), limit));
        });
}

boost::asio::awaitable<Result> get_analysis_detail(AppState& state, std::string id) {
    co_return co_await with_call(state,
                                 [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
                                     co_return as_json(co_await fetch_analysis_detail(call, id));
                                 });
}

boost::asio::awaitable<Result> get_profile(AppState& state) {
    co_return co_await with_call(state,
                                 [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
                                     co_return as_json(co_await fetch_profile(call));
                                 });
}

boost::asio::awaitable<Result> update_password(AppState& state, std::string new_password,
                                               HeldShare memory) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            // Both the password and its memory share move into change_password, which moves the
            // password's count over to the request body.
            co_return as_null(
                co_await change_password(call, std::move(new_password), std::move(memory)));
        });
}

boost::asio::awaitable<Result> get_share_status(AppState& state, std::string analysis_id) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            co_return as_json(co_await fetch_share_status(call, analysis_id));
        });
}

boost::asio::awaitable<Result> create_share_link(AppState& state, std::string analysis_id) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            co_return as_json(co_await create_share_link_call(call, analysis_id));
        });
}

boost::asio::awaitable<Result> revoke_share_link(AppState& state, std::string analysis_id) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            co_return as_null(co_await revoke_share_link_call(call, analysis_id));
        });
}

boost::asio::awaitable<Result> start_checkout(AppState& state) {
    co_return co_await with_call(state,
                                 [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
                                     co_return as_json(co_await create_checkout(call));
                                 });
}

boost::asio::awaitable<Result> get_dashboard_stats(AppState& state,
                                                   std::optional<std::string> range) {
    co_return co_await with_call(
        state, [&](const BackendCall& call) -> boost::asio::awaitable<Result> {
            co_return as_json(co_await fetch_dashboard_stats(call, std::move(range)));
        });
}

void register_backend_commands(CommandTable& table) {
    using State = std::shared_ptr<AppState>;
    using Aw = boost::asio::awaitable<Result>;
    // The take_* accessors move each text argument out of CommandArgs, while optional_u32 reads a
    // number.
    table.add("list_history", {{"cursor", ArgType::OptionalText}, {"limit", ArgType::OptionalU32}},
              [](State s, CommandArgs a) -> Aw {
                  co_return co_await list_history(*s, a.take_optional_text("cursor"),
                                                  a.optional_u32("limit"));
              });
    table.add("get_analysis_detail", {{"id", ArgType::Text}}, [](State s, CommandArgs a) -> Aw {
        co_return co_await get_analysis_detail(*s, a.take_text("id"));
    });
    table.add("get_profile", {},
              [](State s, CommandArgs) -> Aw { co_return co_await get_profile(*s); });
    table.add("update_password", {{"newPassword", ArgType::Text}},
              [](State s, CommandArgs a) -> Aw {
                  // The arguments' memory share goes along with the password, so the password's
                  // bytes stay counted until the request body replaces them.
                  co_return co_await update_password(*s, a.take_text("newPassword"),
                                                     std::move(a.memory()));
              });
    table.add("get_share_status", {{"analysisId", ArgType::Text}},
              [](State s, CommandArgs a) -> Aw {
                  co_return co_await get_share_status(*s, a.take_text("analysisId"));
              });
    table.add("create_share_link", {{"analysisId", ArgType::Text}},
              [](State s, CommandArgs a) -> Aw {
                  co_return co_await create_share_link(*s, a.take_text("analysisId"));
              });
    table.add("revoke_share_link", {{"analysisId", ArgType::Text}},
              [](State s, CommandArgs a) -> Aw {
                  co_return co_await revoke_share_link(*s, a.take_text("analysisId"));
              });
    table.add("start_checkout", {},
              [](State s, CommandArgs) -> Aw { co_return co_await start_checkout(*s); });
    table.add("get_dashboard_stats", {{"range", ArgType::OptionalText}},
              [](State s, CommandArgs a) -> Aw {
                  co_return co_await get_dashboard_stats(*s, a.take_optional_text("range"));
              });
    // login is registered through its own function.
    register_login_command(table);
}

}  // namespace cq
