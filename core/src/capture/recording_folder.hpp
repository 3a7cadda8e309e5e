#pragma once

#include "capture/obs_client.hpp"
#include "capture/obs_error.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace cq {

// Giving the folder back at exit may take this long once the client lock is held.
inline constexpr std::chrono::seconds kRestoreRecordDirLimit{3};
// How long the exit waits for the client lock before it acts as if no client were held, and for
// the remembered folder's lock before it acts as if none were remembered.
inline constexpr std::chrono::seconds kRestoreClientLockWait{5};

// The folder OBS records into now.
boost::asio::awaitable<std::expected<std::string, ObsError>> get_record_dir(ObsClient& client);
// Points OBS's recording at `folder`. No time limit of its own.
boost::asio::awaitable<std::expected<void, ObsError>> set_record_dir(ObsClient& client,
                                                                     std::string folder);

// Points OBS at the clips folder. With the user's own OBS (`users_obs`), its own folder is
// learned first, once per run, and remembered in memory and in obs-record-dir.txt. Never fails:
// failures are printed. The caller holds the `obs_client` lock for the whole call.
boost::asio::awaitable<void> point_recording_to_clips(ObsClient& client, AppState& state,
                                                      bool users_obs);

// At exit: gives the user's OBS back its remembered folder (within the limits above) and
// deletes the clips nobody saved. Never fails.
boost::asio::awaitable<void> restore_recording_dir(std::shared_ptr<AppState> state);

}  // namespace cq
