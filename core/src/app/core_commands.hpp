#pragma once

#include "state/app_state.hpp"
#include "state/clip_report.hpp"
#include "state/command_table.hpp"

#include <boost/asio/awaitable.hpp>

namespace cq {

// The status commands answered from the application state.
boost::asio::awaitable<CommandResult> get_session_status(AppState& state);
boost::asio::awaitable<CommandResult> get_capture_status(AppState& state);
boost::asio::awaitable<CommandResult> get_last_report(AppState& state);

// A copy that shares nothing with the entry it was made from.
ClipReportEntry clone_clip_report(const ClipReportEntry& entry);

void register_core_commands(CommandTable& table);

}  // namespace cq
