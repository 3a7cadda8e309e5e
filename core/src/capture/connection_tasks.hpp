#pragma once

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace cq {

// The pauses of the reconnect loop: the first, and the ceiling of its doubling.
struct ReconnectPauses {
    std::chrono::milliseconds first{2'000};
    std::chrono::milliseconds ceiling{30'000};
};

// The first connection to OBS, once, right after start-up. Never starts the replay buffer.
boost::asio::awaitable<void> startup_connect_task(std::shared_ptr<AppState> state);

// While a session is active and capture is not connected, reconnects with a growing pause and
// restarts the replay buffer. Never returns.
boost::asio::awaitable<void> reconnect_loop(std::shared_ptr<AppState> state,
                                            ReconnectPauses pauses = {});

}  // namespace cq
