#pragma once

#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace cq {

// What the program does when it is asked to exit, in order. It runs on the worker pool while
// the GUI's main thread waits for it; each step bounds its own waiting, and none may keep the
// program from exiting.
boost::asio::awaitable<void> run_exit_steps(std::shared_ptr<AppState> state);

}  // namespace cq
