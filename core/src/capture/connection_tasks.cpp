/*
 * Runs the background tasks that connect the capture engine to OBS: one attempt at start-up and a
 * loop that retries while a session is active and capture is disconnected. Both get a client from
 * ensure_engine_connected and store it in the shared obs_client slot only when the slot is empty,
 * so the first to arrive keeps its client and the other drops its own. After storing, recording is
 * pointed at the clips folder and capture_status is updated; after a reconnect the replay buffer
 * is also restarted, with the slot locked throughout.
 */
#include "capture/connection_tasks.hpp"

#include "capture/engine_connection.hpp"
#include "capture/lost_connection.hpp"
#include "capture/obs_client.hpp"
#include "capture/obs_config.hpp"
#include "capture/recording_folder.hpp"
#include "capture/replay_save.hpp"
#include "runtime/logger.hpp"
#include "state/capture_status_ops.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace cq {

namespace asio = boost::asio;

asio::awaitable<void> startup_connect_task(std::shared_ptr<AppState> state) {
    auto connected = co_await ensure_engine_connected(state);
    if (connected) {
        {
            // The slot stays locked while the recording folder is set and the client stored, so
            // the reconnect loop's own check of the slot waits until this client is in place.
            auto slot = co_await state->obs_client.lock();
            if (*slot) {
                slot.unlock();
                log::out(
                    "[capture] discarding a duplicate OBS connect at startup (the watcher already "
                    "connected)");
                co_return;  // the new client goes with `connected`
            }
            bool users_obs = external_obs_configured();
            co_await point_recording_to_clips(**connected, *state, users_obs);
            *slot = std::move(*connected);
        }
        // The status is set after the inner block has released the slot's lock.
        co_await set_capture_status(*state, true, std::nullopt);
        log::out("[capture] connected to OBS");
        co_return;
    }
    auto slot = co_await state->obs_client.lock();
    // When the watcher connected meanwhile, the failure is only logged and the status it set is
    // left alone.
    if (*slot) {
        log::err(fmt::format(
            "[capture] startup connect to OBS failed, but the watcher already connected: {}",
            connected.error()));
        co_return;
    }
    log::err(fmt::format("[capture] could not connect to OBS at startup: {}", connected.error()));
    co_await set_capture_status(
        *state, false,
        fmt::format("No se pudo conectar con OBS al iniciar: {}", connected.error()));
}

namespace {

struct Look {
    bool active = false;
    std::uint64_t session_count = 0;
    bool connected = false;
};

// The two locks are taken one after the other, never together, so the three values may come from
// slightly different moments.
asio::awaitable<Look> look(AppState& state) {
    Look l;
    {
        auto session = co_await state.session_state.lock();
        l.active = session->active;
        l.session_count = session->session_count;
    }
    {
        auto status = co_await state.capture_status.lock();
        l.connected = status->connected;
    }
    co_return l;
}

// Steps 9 to 11 of one reconnect round, with the slot's lock held throughout.
asio::awaitable<void> restart_capture(std::shared_ptr<AppState> state) {
    // Held through setting the folder, starting the buffer and setting the status, so no other
    // task replaces or clears the client in the middle.
    auto slot = co_await state->obs_client.lock();
    // The slot can be empty again by the time this lock is taken, and then there is nothing to
    // restart.
    if (!*slot) {
        co_return;
    }
    ObsClient& client = **slot;
    bool users_obs = external_obs_configured();
    co_await point_recording_to_clips(client, *state, users_obs);
    auto started = co_await start_replay_buffer(client);
    if (replay_buffer_running(started)) {
        co_await set_capture_status(*state, true, std::nullopt);
        log::out("[capture] reconectado con OBS en background");
    } else if (started.error().kind == ObsErrorKind::NotConnected) {
        co_await drop_lost_connection(
            *state, *slot,
            fmt::format("[capture] se perdió la conexión con OBS al reiniciar el buffer de "
                        "repetición tras reconectar: {}",
                        started.error().text()),
            fmt::format("No se pudo iniciar el buffer de repetición: {}",
                        obs_error_text(started.error())));
    } else {
        log::err(
            "[capture] se reconectó con OBS pero no se pudo reiniciar el buffer de repetición: {}",
            started.error().text());
        // Connected but without the replay buffer: the status says connected and carries the error
        // text.
        co_await set_capture_status(*state, true,
                                    fmt::format("No se pudo iniciar el buffer de repetición: {}",
                                                obs_error_text(started.error())));
    }
}

}  // namespace

asio::awaitable<void> reconnect_loop(std::shared_ptr<AppState> state, ReconnectPauses pauses) {
    // The wait starts at pauses.first and doubles after each failed attempt, never above
    // pauses.ceiling.
    auto retry_delay = pauses.first;
    std::uint64_t last_session_count = 0;
    {
        auto session = co_await state->session_state.lock();
        last_session_count = session->session_count;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(retry_delay);
        co_await timer.async_wait(asio::use_awaitable);

        Look now = co_await look(*state);
        // The backoff restarts whenever the session is inactive or a new session began since the
        // last round; with first 1 s and ceiling 30 s, failures wait 2, 4, 8, 16, 30, 30 s, and a
        // new session_count brings it back to 1 s.
        if (!(now.active && now.session_count == last_session_count)) {
            retry_delay = pauses.first;
        }
        last_session_count = now.session_count;
        // Without an active session, or while connected, the loop only keeps waiting and watching.
        if (!now.active || now.connected) {
            continue;
        }

        auto connected = co_await ensure_engine_connected(state);
        if (!connected) {
            log::err(fmt::format("[capture] reintento de reconexión falló: {}", connected.error()));
            retry_delay = std::min(retry_delay * 2, pauses.ceiling);
            continue;
        }
        bool stored = false;
        {
            auto slot = co_await state->obs_client.lock();
            // Only an empty slot takes the client; if another task filled it meanwhile, this one
            // is not stored.
            if (!*slot) {
                *slot = std::move(*connected);
                stored = true;
            }
        }
        // When the slot was already filled, this releases the client that was not stored.
        connected->reset();  // a duplicate goes without a word
        if (stored) {
            // restart_capture locks the slot afresh, so it checks again that a client is still
            // there.
            co_await restart_capture(state);
        }
        // A successful connection restarts the backoff whatever restart_capture found.
        retry_delay = pauses.first;
    }
}

}  // namespace cq
