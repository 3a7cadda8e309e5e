#include "app/exit_steps.hpp"

#include "capture/engine_stop.hpp"
#include "capture/recording_folder.hpp"

namespace cq {

boost::asio::awaitable<void> run_exit_steps(std::shared_ptr<AppState> state) {
    // From here on no capture engine is started; one that is being started is stopped below.
    state->engine_launches_closed.store(true);
    // Give OBS back its own recording folder (3 s limit) and delete the unsaved clips; then stop
    // the packaged capture engine (close its windows, wait up to 5 s, then kill it).
    co_await restore_recording_dir(state);
    co_await stop_engine(state);
}

}  // namespace cq
