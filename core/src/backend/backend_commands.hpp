#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace cq {

struct AppState;
class CommandTable;

// Adds the nine backend commands and `login` to the dispatcher's table.
void register_backend_commands(CommandTable& table);

// The page's backend commands. Each takes the access token first (no session: the
// "UNAUTHENTICATED" text, nothing sent), reads the base address anew and answers one JSON value
// or one error text.
boost::asio::awaitable<std::expected<Json, std::string>> list_history(
    AppState& state, std::optional<std::string> cursor, std::optional<std::uint32_t> limit);
boost::asio::awaitable<std::expected<Json, std::string>> get_analysis_detail(AppState& state,
                                                                             std::string id);
boost::asio::awaitable<std::expected<Json, std::string>> get_profile(AppState& state);
// `memory`: the password's part of the commands' shared count, which its request body then takes.
boost::asio::awaitable<std::expected<Json, std::string>> update_password(AppState& state,
                                                                         std::string new_password,
                                                                         HeldShare memory = {});
boost::asio::awaitable<std::expected<Json, std::string>> get_share_status(AppState& state,
                                                                          std::string analysis_id);
boost::asio::awaitable<std::expected<Json, std::string>> create_share_link(AppState& state,
                                                                           std::string analysis_id);
boost::asio::awaitable<std::expected<Json, std::string>> revoke_share_link(AppState& state,
                                                                           std::string analysis_id);
boost::asio::awaitable<std::expected<Json, std::string>> start_checkout(AppState& state);
boost::asio::awaitable<std::expected<Json, std::string>> get_dashboard_stats(
    AppState& state, std::optional<std::string> range);

}  // namespace cq
