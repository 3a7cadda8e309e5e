#pragma once

#include "capture/obs_client.hpp"
#include "capture/obs_error.hpp"
#include "platform/regular_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <variant>

namespace cq {

// How long OBS has to report the saved file once it has answered the save request.
inline constexpr std::chrono::seconds kReplaySavedWait{5};

struct ReplaySaveTimeout {};

// A failed replay save: OBS's own failure, or no confirmation in time.
struct ReplaySaveError {
    std::variant<ObsError, ReplaySaveTimeout> cause;

    // The text for log lines.
    std::string text() const;
    // The text for the page.
    std::string user_text() const;
    bool not_connected() const;
};

// Asks OBS to save its replay buffer and gives the saved file's path, as OBS reports it.
boost::asio::awaitable<std::expected<std::string, ReplaySaveError>> save_replay(
    ObsClient& client, std::chrono::milliseconds wait = kReplaySavedWait);

inline constexpr std::size_t kSavedPathMax = kLongestPath;

// A savedReplayPath too long to name a file: only its length is kept.
struct RefusedReplayPath {
    std::size_t bytes = 0;
};

// The path of the first ReplayBufferSaved the stream delivers, whoever asked for the save, or
// its refusal when it is longer than kSavedPathMax. An ended stream never gives a result: only
// the caller's deadline ends the wait.
boost::asio::awaitable<std::expected<std::string, RefusedReplayPath>> wait_replay_saved(
    ObsEventStream& stream);

// StartReplayBuffer, its outcome unchanged.
boost::asio::awaitable<std::expected<void, ObsError>> start_replay_buffer(ObsClient& client);

// True for success or OutputRunning (500): the replay buffer runs either way.
bool replay_buffer_running(const std::expected<void, ObsError>& outcome);

}  // namespace cq
