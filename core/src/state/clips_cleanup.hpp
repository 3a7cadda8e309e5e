#pragma once

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cq {

struct ClipsCleanupResult {
    std::uint64_t deleted = 0;
    std::uint64_t left = 0;
};

// Deletes the plain files directly in `folder` that are among `saved` (the clips this run was
// told about) and counts the others, which stay.
ClipsCleanupResult empty_saved_clips(const std::filesystem::path& folder,
                                     const std::vector<std::filesystem::path>& saved);

// Empties the clips folder. With the packaged engine only the program writes there, so every
// plain file goes. The user's own OBS records everything into the folder while it is pointed
// there, so then only the replay clips this run saved go, and a line says how many files stay.
// Returns how many files were deleted; a missing clips folder gives 0 and prints nothing.
boost::asio::awaitable<std::uint64_t> empty_clips_folder(AppState& state, bool users_obs);

// Start-up's variant: nothing has been saved yet in this run.
std::uint64_t empty_clips_folder_at_startup(bool users_obs);

// Remembers a clip OBS reported as saved, so the clean-ups may delete it.
boost::asio::awaitable<void> remember_saved_clip(AppState& state, std::filesystem::path clip);

}  // namespace cq
