#include "app/exit_steps.hpp"

#include "capture/engine_stop.hpp"

namespace cq {

boost::asio::awaitable<void> run_exit_steps(std::shared_ptr<AppState> state) {
    // 1. Give OBS back its own recording folder (3 s limit) and delete the unsaved clips:
    //    the recording-folder hand-over's restore step goes here, before the engine stops.
    // 2. Stop the packaged capture engine (close its windows, wait up to 5 s, then kill it).
    co_await stop_engine(std::move(state));
}

}  // namespace cq
