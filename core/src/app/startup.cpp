#include "app/startup.hpp"

#include "backend/session_file.hpp"
#include "capture/connection_tasks.hpp"
#include "capture/obs_config.hpp"
#include "game/game_tasks.hpp"
#include "runtime/logger.hpp"
#include "state/clips_cleanup.hpp"
#include "state/folders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace cq {

namespace {

// The background tasks, each with its own reference to the state, started in this order and
// dropped at once (nothing awaits or cancels them): the start-up OBS connection (runs once),
// then the endless loops of the process watcher, the OBS reconnect and the death detector.
void start_background_tasks(const std::shared_ptr<AppState>& state) {
    boost::asio::co_spawn(state->executor, startup_connect_task(state), boost::asio::detached);
    boost::asio::co_spawn(state->executor, process_watcher_loop(state), boost::asio::detached);
    boost::asio::co_spawn(state->executor, reconnect_loop(state), boost::asio::detached);
    boost::asio::co_spawn(state->executor, detector_loop(state), boost::asio::detached);
}

}  // namespace

void clear_leftover_clips() {
    std::uint64_t n = empty_clips_folder_at_startup(external_obs_configured());
    if (n > 0) {
        log::out(fmt::format("[clips] {} clip(s) de una sesión anterior borrados al arrancar", n));
    }
}

std::shared_ptr<AppState> start_core(Runtime& runtime) {
    auto state = std::make_shared<AppState>(runtime, load_session());
    clear_leftover_clips();
    start_background_tasks(state);
    return state;
}

}  // namespace cq
