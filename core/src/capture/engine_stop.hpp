#pragma once

#include "platform/child_process.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace cq {

enum class EngineExit { Exited, TimedOut };

// Time the engine gets to exit after the close requests, and how often it is looked at.
inline constexpr std::chrono::milliseconds ENGINE_CLOSE_GRACE{5000};
inline constexpr std::chrono::milliseconds ENGINE_EXIT_POLL{200};

// Polls the child's exit until `deadline`, or until `cut_short` (when given) turns true; a failed
// query counts as exited.
boost::asio::awaitable<EngineExit> wait_engine_exit(ChildProcess& child,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::atomic<bool>* cut_short = nullptr);

// Asks the engine's windows to close, gives it 5 s, then kills it; logs how it ended. With
// `cut_short`, the 5 s end as soon as it turns true. Takes no lock; never fails.
boost::asio::awaitable<void> stop_engine_process(std::shared_ptr<ChildProcess> child,
                                                 const std::atomic<bool>* cut_short = nullptr);

// The exit step: stops the stored packaged engine, if any. Never fails.
boost::asio::awaitable<void> stop_engine(std::shared_ptr<AppState> state);

}  // namespace cq
