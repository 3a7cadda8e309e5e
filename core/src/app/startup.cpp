#include "app/startup.hpp"

#include "app/folders.hpp"
#include "app/session_file.hpp"
#include "runtime/logger.hpp"

#include <fmt/format.h>

namespace cq {

namespace {

// The background tasks, each with its own reference to the state, started in this order and
// dropped at once (nothing awaits or cancels them): the start-up OBS connection (runs once),
// then the endless loops of the process watcher, the OBS reconnect and the death detector.
void start_background_tasks(const std::shared_ptr<AppState>& state) {
    // Added here as their areas land, in the order above, e.g.
    //   co_spawn(state->executor, startup_connect_task(state), detached);
    (void)state;
}

}  // namespace

void clear_leftover_clips() {
    auto clips = clips_dir();
    if (!clips) {
        return;
    }
    std::uint64_t n = empty_dir_files(*clips);
    if (n > 0) {
        log::out(fmt::format("[clips] {} clip(s) de una sesión anterior borrados al arrancar", n));
    }
}

std::shared_ptr<AppState> start_core(Runtime& runtime) {
    auto state =
        std::make_shared<AppState>(runtime.executor(), runtime.blocking_pool(), load_session());
    clear_leftover_clips();
    start_background_tasks(state);
    return state;
}

}  // namespace cq
