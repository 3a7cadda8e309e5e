#pragma once

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace cq {

inline constexpr std::chrono::milliseconds kWatcherPause{2'000};
inline constexpr std::chrono::milliseconds kDetectorPause{500};

// Opens a session when the game's process appears and closes it when the process is gone.
// Never returns.
boost::asio::awaitable<void> process_watcher_loop(std::shared_ptr<AppState> state,
                                                  std::chrono::milliseconds pause = kWatcherPause);

// While a session runs and OBS is connected, scores a screenshot of OBS's program scene every
// tick and saves a replay on a new death. Never returns, except when the embedded templates
// cannot be decoded.
boost::asio::awaitable<void> detector_loop(std::shared_ptr<AppState> state,
                                           std::chrono::milliseconds pause = kDetectorPause);

}  // namespace cq
