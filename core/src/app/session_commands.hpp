#pragma once

#include "state/app_state.hpp"
#include "state/command_table.hpp"
#include "state/session_machine.hpp"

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

// Feeds the session machine one event as the watcher and the detector do, and runs the
// actions; the three simulation commands.
boost::asio::awaitable<CommandResult> simulate(std::shared_ptr<AppState> state, SessionEvent event);

void register_session_commands(CommandTable& table);

}  // namespace cq
