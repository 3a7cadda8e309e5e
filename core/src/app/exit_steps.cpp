#include "app/exit_steps.hpp"

namespace cq {

boost::asio::awaitable<void> run_exit_steps(std::shared_ptr<AppState> state) {
    // 1. Give OBS back its own recording folder (3 s limit) and delete the unsaved clips.
    // 2. Stop the packaged capture engine (close its windows, wait up to 5 s, then kill it).
    (void)state;
    co_return;
}

}  // namespace cq
