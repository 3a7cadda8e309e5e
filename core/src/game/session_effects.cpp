/*
 * Carries out the session machine's actions against OBS and the upload bookkeeping.
 * feed_session_event takes the actions under the session lock, and run_session_effects then runs
 * each one in order through start_obs_session, save_replay_action or close_session. These share
 * AppState's obs_client slot, session_state, last_report and upload_tasks, each taken under its
 * own lock. Closing a session starts uploads for its leftover clips, waits for all of that
 * session's upload tasks, and then sends the collected report to the page.
 */
#include "game/session_effects.hpp"

#include "backend/analysis_records.hpp"
#include "capture/engine_connection.hpp"
#include "capture/lost_connection.hpp"
#include "capture/obs_client.hpp"
#include "capture/obs_config.hpp"
#include "capture/recording_folder.hpp"
#include "capture/replay_save.hpp"
#include "game/upload_tasks.hpp"
#include "runtime/logger.hpp"
#include "state/capture_status_ops.hpp"
#include "state/clips_cleanup.hpp"

#include <fmt/format.h>

#include <exception>

namespace cq {

namespace asio = boost::asio;

namespace {

// Reconnects only when the slot is empty. Then, holding the slot lock for the rest, it points
// recording at the clips folder, empties that folder, clears last_report and starts the replay
// buffer.
asio::awaitable<void> start_obs_session(std::shared_ptr<AppState> state) {
    bool have_client = false;
    {
        // The lock is released before connecting, so another task may fill the slot in the
        // meantime; the checks below handle both outcomes.
        auto slot = co_await state->obs_client.lock();
        have_client = *slot != nullptr;
    }
    if (!have_client) {
        auto connected = co_await ensure_engine_connected(state);
        if (connected) {
            std::shared_ptr<ObsClient> held_back;
            {
                auto slot = co_await state->obs_client.lock();
                if (*slot) {
                    log::out(
                        "[capture] discarding a duplicate OBS reconnect (already reconnected "
                        "concurrently)");
                    // The connection that lost the race goes into held_back. It is destroyed only
                    // after the slot lock is released and the capture status is set, so the slot
                    // keeps the first client.
                    held_back = std::move(*connected);
                } else {
                    *slot = std::move(*connected);
                    log::out("[capture] reconnected to OBS");
                }
            }
            co_await set_capture_status(*state, true, std::nullopt);
            held_back.reset();
        } else {
            log::err(fmt::format("[capture] no se pudo reconectar con OBS: {}", connected.error()));
            // On failure, the status is set only when no other task has connected meanwhile, so a
            // late failure does not mark a working connection as down.
            auto slot = co_await state->obs_client.lock();
            if (*slot) {
                log::out(
                    "[capture] discarding a duplicate OBS reconnect failure (already reconnected "
                    "concurrently)");
            } else {
                co_await set_capture_status(
                    *state, false,
                    fmt::format("No se pudo conectar con OBS: {}", connected.error()));
            }
            co_return;
        }
    }

    // The slot is looked up again because it may have changed since the lock above was released.
    auto slot = co_await state->obs_client.lock();
    if (!*slot) {
        log::err("[capture] no OBS connection available, dropping StartOBSSession");
        co_return;
    }
    ObsClient& client = **slot;
    bool users_obs = external_obs_configured();
    co_await point_recording_to_clips(client, *state, users_obs);
    co_await empty_clips_folder(*state, users_obs);
    {
        auto report = co_await state->last_report.lock();
        report->clear();
    }
    auto started = co_await start_replay_buffer(client);
    // A lost connection goes to drop_lost_connection with the held slot, a log line and a user
    // message. Any other failure is logged and recorded with mark_problem.
    if (replay_buffer_running(started)) {
        co_await clear_problem(*state);
    } else if (started.error().kind == ObsErrorKind::NotConnected) {
        co_await drop_lost_connection(
            *state, *slot,
            fmt::format(
                "[capture] se perdió la conexión con OBS al iniciar el buffer de repetición: {}",
                started.error().text()),
            fmt::format("No se pudo iniciar el buffer de repetición: {}",
                        obs_error_text(started.error())));
    } else {
        log::err("[capture] failed to start replay buffer: {}", started.error().text());
        co_await mark_problem(*state, fmt::format("No se pudo iniciar el buffer de repetición: {}",
                                                  obs_error_text(started.error())));
    }
}

// Holds the slot lock through the whole save, so the client cannot be swapped during the request.
asio::awaitable<void> save_replay_action(std::shared_ptr<AppState> state) {
    auto slot = co_await state->obs_client.lock();
    if (!*slot) {
        log::err("[capture] no OBS connection yet, dropping SaveReplay");
        co_await set_capture_status(
            *state, false, std::string("No se pudo guardar el clip: OBS no está conectado."));
        co_return;
    }
    auto saved = co_await save_replay(**slot);
    if (saved) {
        co_await remember_saved_clip(*state, *saved);
        co_await clear_problem(*state);
        // The clip joins pending_clips only while the session is still active. If the session
        // closed during the save, the file stays on disk and its path is only logged.
        bool appended = false;
        {
            auto session = co_await state->session_state.lock();
            if (session->active) {
                session->pending_clips.emplace_back(*saved);
                appended = true;
            }
        }
        if (appended) {
            // Passing nullopt for both lets the running session's id and its current session_count
            // decide the key and the upload_tasks entry.
            co_await spawn_pending_uploads(state, std::nullopt, std::nullopt);
        } else {
            log::err(fmt::format(
                "[session] la sesión se cerró mientras se guardaba el replay, clip huérfano en "
                "disco: {}",
                *saved));
        }
    } else if (saved.error().not_connected()) {
        co_await drop_lost_connection(
            *state, *slot,
            fmt::format("[capture] se perdió la conexión con OBS al guardar el clip: {}",
                        saved.error().text()),
            fmt::format("No se pudo guardar el clip: {}", saved.error().user_text()));
    } else {
        log::err("[capture] failed to save replay: {}", saved.error().text());
        co_await mark_problem(
            *state, fmt::format("No se pudo guardar el clip: {}", saved.error().user_text()));
    }
}

// The session number comes from the CloseSession action, not from session_count. That way the
// uploads started here and those awaited next are filed under the closing session's entry.
asio::awaitable<void> close_session(std::shared_ptr<AppState> state, CloseSession close) {
    const std::uint64_t session_number = close.session_number;
    std::size_t started =
        co_await spawn_pending_uploads(state, std::move(close.session_id), session_number);
    // Every upload is awaited before last_report is copied, so each task that finished normally
    // has already appended its entry.
    co_await await_session_uploads(state, session_number);
    std::vector<ClipReportEntry> report;
    {
        auto entries = co_await state->last_report.lock();
        // Copied so the lock is released before logging and emitting.
        report = *entries;
    }
    log::out(
        fmt::format("[session] session closed, {} clip(s) in the report ({} uploaded at close)",
                    report.size(), started));
    emit_session_report(*state, report);
}

}  // namespace

// The session lock is released when this coroutine returns, which is before the caller runs the
// actions.
asio::awaitable<std::vector<Action>> feed_session_event(AppState& state, SessionEvent event) {
    auto session = co_await state.session_state.lock();
    co_return handle_session_event(*session, event);
}

asio::awaitable<void> run_session_effects(std::shared_ptr<AppState> state,
                                          std::vector<Action> actions) {
    for (auto& action : actions) {
        // Any action that is neither StartOBSSession nor SaveReplay is read as CloseSession.
        if (std::holds_alternative<StartOBSSession>(action)) {
            co_await start_obs_session(state);
        } else if (std::holds_alternative<SaveReplay>(action)) {
            co_await save_replay_action(state);
        } else {
            co_await close_session(state, std::get<CloseSession>(std::move(action)));
        }
    }
}

// The handles are moved out and the map entry is erased under the lock, then awaited without it,
// so the lock is not held during the waits. A session number with no entry returns at once.
asio::awaitable<void> await_session_uploads(std::shared_ptr<AppState> state,
                                            std::uint64_t session_number) {
    std::vector<TaskHandle<void>> handles;
    {
        auto tasks = co_await state->upload_tasks.lock();
        auto it = tasks->find(session_number);
        if (it != tasks->end()) {
            handles = std::move(it->second);
            tasks->erase(it);
        }
    }
    for (auto& handle : handles) {
        std::exception_ptr failure;
        // A task that threw is logged with its message and the loop continues, so one failed
        // upload never stops the wait for the rest.
        try {
            co_await handle.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            std::string what = "unknown failure";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log::err(fmt::format("[upload] una subida en vuelo terminó en panic: {}", what));
        }
    }
}

// The payload is an array with one entry per clip, in last_report order. Without a shell handle,
// nothing is sent.
void emit_session_report(AppState& state, const std::vector<ClipReportEntry>& report) {
    auto handle = state.app_handle.get();
    if (!handle) {
        return;
    }
    Json payload = Json::array();
    for (const auto& entry : report) {
        payload.push_back(write_clip_report_entry(entry));
    }
    auto sent = handle->emit("session-report-ready", payload);
    if (!sent) {
        log::err(
            fmt::format("[session] no se pudo notificar a la UI del reporte: {}", sent.error()));
    }
}

}  // namespace cq
