#pragma once

#include "app/app_state.hpp"
#include "app/command_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace cq {

// Copies a clip of the clips folder into the video folder; answers the copy's path.
CommandResult save_clip(const std::string& clip_name);

// The chosen file must be an existing regular file with a video extension.
std::expected<void, std::string> check_video_extension(const std::string& path);

// Uploads a file the user chose and files its entry like a captured clip's.
boost::asio::awaitable<CommandResult> upload_manual_clip(std::shared_ptr<AppState> state,
                                                         std::string path);

// Feed the session machine as the watcher and the detector do, and run the actions.
boost::asio::awaitable<CommandResult> simulate_match_start(std::shared_ptr<AppState> state);
boost::asio::awaitable<CommandResult> simulate_error_event(std::shared_ptr<AppState> state);
boost::asio::awaitable<CommandResult> simulate_manual_end(std::shared_ptr<AppState> state);

void register_session_commands(CommandTable& table);

}  // namespace cq
