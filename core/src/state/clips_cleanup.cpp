/*
 * Deletes files in the clips folder: either every plain file, or only those this run remembered as
 * saved, depending on whether the user's own OBS is in use. The saved list is filled by
 * remember_saved_clip and copied out under its lock before any file work begins.
 */
#include "state/clips_cleanup.hpp"

#include "runtime/logger.hpp"
#include "state/folders.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <string_view>

namespace cq {

namespace fs = std::filesystem;

namespace {

// The same file as one OBS reported: same name, same file on disk.
bool was_saved(const fs::path& file, const std::vector<fs::path>& saved) {
    for (const auto& s : saved) {
        std::error_code ec;
        // Names are compared first. equivalent with an error code reads as false when either file
        // is missing or cannot be checked, so such a file is not deleted.
        if (s.filename() == file.filename() && fs::equivalent(s, file, ec)) {
            return true;
        }
    }
    return false;
}

void report_left(std::uint64_t left, const fs::path& folder) {
    if (left > 0) {
        log::out(fmt::format("[clips] {} fichero(s) que no guardó el programa se dejan en {}", left,
                             folder.string()));
    }
}

}  // namespace

ClipsCleanupResult empty_saved_clips(const fs::path& folder, const std::vector<fs::path>& saved) {
    ClipsCleanupResult result;
    for (const auto& file : plain_files_in(folder)) {
        if (!was_saved(file, saved)) {
            ++result.left;
        } else if (::unlink(file.c_str()) == 0) {
            ++result.deleted;
        }
    }
    return result;
}

namespace {

// The emptying itself, given what this run saved; returns how many files went.
std::uint64_t empty_clips(bool users_obs, const std::vector<fs::path>& saved) {
    auto folder = clips_dir();
    if (!folder) {
        return 0;
    }
    if (!users_obs) {
        return empty_dir_files(*folder);
    }
    auto result = empty_saved_clips(*folder, saved);
    report_left(result.left, *folder);
    return result.deleted;
}

}  // namespace

boost::asio::awaitable<std::uint64_t> empty_clips_folder(AppState& state, bool users_obs) {
    std::vector<fs::path> saved;
    if (users_obs) {
        auto clips = co_await state.saved_clips.lock();
        // This is a copy, so the lock is released at the end of this block and is not held during
        // the deletions.
        saved = *clips;
    }
    co_return empty_clips(users_obs, saved);
}

std::uint64_t empty_clips_folder_at_startup(bool users_obs) {
    return empty_clips(users_obs, {});
}

boost::asio::awaitable<void> remember_saved_clip(AppState& state, fs::path clip) {
    auto clips = co_await state.saved_clips.lock();
    clips->push_back(std::move(clip));
}

}  // namespace cq
