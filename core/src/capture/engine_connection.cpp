#include "capture/engine_connection.hpp"

#include "capture/engine_command.hpp"
#include "capture/engine_outputs.hpp"
#include "capture/engine_preparation.hpp"
#include "capture/engine_stop.hpp"
#include "capture/obs_config.hpp"
#include "capture/time_limit.hpp"
#include "platform/x11_window_hider.hpp"
#include "platform/x11_windows.hpp"
#include "runtime/blocking.hpp"
#include "runtime/logger.hpp"
#include "runtime/os_error.hpp"
#include "state/folders.hpp"
#include "state/utf8_text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace cq {

namespace {

using ClientResult = std::expected<std::shared_ptr<ObsClient>, std::string>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) {
        return std::nullopt;
    }
    return std::string(v);
}

void hide_visible_windows(pid_t pid) {
    WindowSearch search{static_cast<std::uint32_t>(pid), {}};
    collect_visible_windows(search);
    for (WindowId w : search.windows) {
        hide_window(w);
    }
}

// Runs one set-up step within its limit; the error text, or nothing on success. A step cut off
// at the limit is cancelled and has ended on return: it sends nothing more, and the caller's
// dropping of the client then closes the connection.
template <auto Step>
asio::awaitable<std::optional<std::string>> run_setup_step(const std::shared_ptr<ObsClient>& client,
                                                           std::string_view timeout_text,
                                                           std::string_view failure_format) {
    auto step = Step(*client);
    auto outcome = co_await run_with_time_limit(ENGINE_SETUP_STEP_LIMIT, std::move(step));
    if (!outcome) {
        co_return std::string(timeout_text);
    }
    if (!*outcome) {
        co_return fmt::format(fmt::runtime(failure_format), outcome->error().text());
    }
    co_return std::nullopt;
}

asio::awaitable<ClientResult> connect_users_obs() {
    std::string host = env_text("OBS_WS_HOST").value_or("localhost");
    std::uint16_t port = parse_port(env_text("OBS_WS_PORT"), USERS_OBS_DEFAULT_PORT);
    auto client = co_await connect_obs(std::move(host), port, env_text("OBS_WS_PASSWORD"));
    if (!client) {
        co_return std::unexpected(obs_error_text(client.error()));
    }
    co_return std::move(*client);
}

asio::awaitable<std::shared_ptr<AppHandle>> wait_for_app_handle(AppState& state) {
    auto deadline = std::chrono::steady_clock::now() + APP_HANDLE_WAIT;
    for (;;) {
        if (auto handle = state.app_handle.get()) {
            co_return handle;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return nullptr;
        }
        co_await sleep_for(APP_HANDLE_POLL);
    }
}

constexpr std::string_view kExiting = "el programa se está cerrando";

// Starts the engine and stores it in place of any earlier one (that one is not stopped), in one
// hold of `engine_process`: the exit's stop, which closes launches before it takes that lock,
// thus either finds the new engine stored or no engine is started. The pid, or the error text
// with `failure_format`.
std::expected<pid_t, std::string> launch_engine(
    AppState& state, Guarded<std::shared_ptr<ChildProcess>>::Locked& slot, const fs::path& exe,
    std::string_view failure_format) {
    if (state.engine_launches_closed.load()) {
        return std::unexpected(fmt::format(fmt::runtime(failure_format), kExiting));
    }
    auto child = engine_command(exe);
    if (!child) {
        return std::unexpected(
            fmt::format(fmt::runtime(failure_format), os_error_text(child.error())));
    }
    pid_t pid = (*child)->pid();
    *slot = std::move(*child);
    return pid;
}

asio::awaitable<ClientResult> connect_packaged_engine(std::shared_ptr<AppState> state) {
    auto handle = co_await wait_for_app_handle(*state);
    if (!handle) {
        co_return std::unexpected(std::string(APP_HANDLE_NOT_READY_TEXT));
    }
    fs::path resources = handle->resource_dir();
    if (resources.empty()) {
        co_return std::unexpected(std::string(
            "no se pudo localizar el motor de captura empaquetado: la carpeta de recursos de la "
            "aplicación no se conoce"));
    }
    const fs::path packaged = resources / "resources" / "capture-engine";
    auto data_base = data_base_dir();
    if (!data_base) {
        co_return std::unexpected(data_base.error());
    }

    EngineSetup setup;
    // The engine launched by this call, when it launched one.
    pid_t launched = 0;
    // Hides the launched engine's windows as they appear, until its set-up attempt ends.
    std::optional<WindowHider> hider;
    {
        auto launch_guard = co_await state->engine_lock.lock();
        // Named first: g++ 12 mishandles a capturing lambda built inside a co_await expression.
        std::function<std::expected<EngineSetup, std::string>()> prepare =
            [packaged, base = *data_base] { return prepare_engine(packaged, base); };
        std::expected<EngineSetup, std::string> prepared;
        std::string thread_failure;
        try {
            prepared = co_await run_blocking(state->blocking_pool, std::move(prepare));
        } catch (const std::exception& e) {
            thread_failure = e.what();
        }
        if (!thread_failure.empty()) {
            co_return std::unexpected(fmt::format(
                "el hilo que preparaba el motor de captura no terminó: {}", thread_failure));
        }
        if (!prepared) {
            co_return std::unexpected(prepared.error());
        }
        setup = std::move(*prepared);

        bool running = false;
        {
            auto slot = co_await state->engine_process.lock();
            if (*slot) {
                auto exited = (*slot)->has_exited();
                running = exited && !*exited;
            }
            if (!running) {
                auto started = launch_engine(*state, slot, setup.exe_path,
                                             "no se pudo lanzar el motor de captura: {}");
                if (!started) {
                    co_return std::unexpected(std::move(started.error()));
                }
                launched = *started;
                hider.emplace(static_cast<std::uint32_t>(launched));
            }
        }
        if (!running) {
            co_await sleep_for(ENGINE_HIDE_DELAY);
            hide_visible_windows(launched);
        }
    }

    auto client = co_await setup_engine_outputs(setup.server_password);
    hider.reset();
    // OBS maps its main window only once it has loaded, usually after the first look.
    if (launched) {
        hide_visible_windows(launched);
    }
    if (!client || !setup.first_run) {
        co_return client;
    }

    log::out(
        "[capture] primer arranque del motor de captura: reiniciando para aplicar el Replay "
        "Buffer");
    client->reset();
    {
        // Stop and relaunch in one hold, so that an exit meanwhile stops the new engine or
        // keeps it from starting.
        auto slot = co_await state->engine_process.lock();
        if (auto old = std::exchange(*slot, nullptr)) {
            // An exit meanwhile waits for this hold within its own 5 s: stop waiting for the old
            // engine then, so that it is killed, not left behind.
            co_await stop_engine_process(std::move(old), &state->engine_launches_closed);
        }
        auto started = launch_engine(*state, slot, setup.exe_path,
                                     "no se pudo relanzar el motor de captura: {}");
        if (!started) {
            co_return std::unexpected(std::move(started.error()));
        }
        launched = *started;
        hider.emplace(static_cast<std::uint32_t>(launched));
    }
    co_await sleep_for(ENGINE_HIDE_DELAY);
    hide_visible_windows(launched);
    auto second = co_await setup_engine_outputs(setup.server_password);
    hider.reset();
    hide_visible_windows(launched);
    co_return second;
}

}  // namespace

asio::awaitable<ClientResult> ensure_engine_connected(std::shared_ptr<AppState> state) {
    if (external_obs_configured()) {
        co_return co_await connect_users_obs();
    }
    co_return co_await connect_packaged_engine(std::move(state));
}

asio::awaitable<ClientResult> setup_engine_outputs(std::string password) {
    co_return co_await setup_engine_outputs_at("127.0.0.1", ENGINE_PORT, std::move(password));
}

asio::awaitable<ClientResult> setup_engine_outputs_at(std::string host, std::uint16_t port,
                                                      std::string password) {
    auto pause = ENGINE_CONNECT_FIRST_PAUSE;
    const auto deadline = std::chrono::steady_clock::now() + ENGINE_CONNECT_WINDOW;
    std::shared_ptr<ObsClient> client;
    for (;;) {
        auto attempt = co_await connect_obs(host, port, password);
        if (attempt) {
            client = std::move(*attempt);
            break;
        }
        // Only a failed attempt looks at the deadline; a pause is never shortened.
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(obs_error_text(attempt.error()));
        }
        co_await sleep_for(pause);
        pause = std::min(pause * 2, ENGINE_CONNECT_MAX_PAUSE);
    }

    if (auto e = co_await run_setup_step<ensure_desktop_scene>(
            client, "tiempo agotado preparando la escena de escritorio en OBS",
            "no se pudo preparar la escena de escritorio: {}")) {
        co_return std::unexpected(std::move(*e));
    }
    if (auto e = co_await run_setup_step<force_hardware_encoder>(
            client, "tiempo agotado forzando un encoder de hardware en OBS",
            "no se pudo forzar un encoder de hardware (nunca x264 software): {}")) {
        co_return std::unexpected(std::move(*e));
    }
    if (auto e = co_await run_setup_step<enable_replay_buffer>(
            client, "tiempo agotado activando el Replay Buffer en OBS",
            "no se pudo activar el Replay Buffer: {}")) {
        co_return std::unexpected(std::move(*e));
    }
    co_return client;
}

}  // namespace cq
