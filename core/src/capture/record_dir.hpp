#pragma once

#include "app/app_state.hpp"
#include "capture/obs_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace cq {

// Giving the user's folder back at exit: the request's limit once the lock is held, and how long
// the exit waits for the lock at all before handling it as if no client were held.
inline constexpr std::chrono::milliseconds RECORD_DIR_RESTORE_LIMIT{3000};
inline constexpr std::chrono::milliseconds RECORD_DIR_RESTORE_LOCK_WAIT{5000};

boost::asio::awaitable<std::expected<std::string, ObsError>> get_record_dir(ObsClient& client);
boost::asio::awaitable<std::expected<void, ObsError>> set_record_dir(ObsClient& client,
                                                                     std::string folder);

// Points OBS's recording folder at the clips folder; with the user's own OBS first learns (once
// per run) the folder it had. The caller holds `obs_client`. Never fails; logs its failures.
boost::asio::awaitable<void> point_recording_to_clips(ObsClient& client, AppState& state,
                                                      bool users_obs);

// The exit step: gives the user's OBS its remembered folder back (within 3 s), then deletes the
// clips nobody saved. Never fails.
boost::asio::awaitable<void> restore_recording_dir(std::shared_ptr<AppState> state);

// Deletes the unsaved clips left in the clips folder at exit.
void delete_unsaved_clips();

}  // namespace cq
