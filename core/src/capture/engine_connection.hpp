#pragma once

#include "capture/obs_client.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace cq {

inline constexpr std::chrono::milliseconds APP_HANDLE_WAIT{3000};
inline constexpr std::chrono::milliseconds APP_HANDLE_POLL{50};
inline constexpr std::chrono::milliseconds ENGINE_HIDE_DELAY{500};
inline constexpr std::chrono::milliseconds ENGINE_CONNECT_WINDOW{10'000};
inline constexpr std::chrono::milliseconds ENGINE_CONNECT_FIRST_PAUSE{300};
inline constexpr std::chrono::milliseconds ENGINE_CONNECT_MAX_PAUSE{2000};
inline constexpr std::chrono::milliseconds ENGINE_SETUP_STEP_LIMIT{10'000};
inline constexpr std::uint16_t USERS_OBS_DEFAULT_PORT = 4455;

inline constexpr std::string_view APP_HANDLE_NOT_READY_TEXT =
    "la aplicación todavía no tiene listo su manejador para localizar el motor de captura "
    "empaquetado";

// A live client: to the user's own OBS when an OBS_WS_ variable is set, else to the packaged
// engine, prepared, started (or reused) and set up. Callers hold no lock of `state`.
boost::asio::awaitable<std::expected<std::shared_ptr<ObsClient>, std::string>>
ensure_engine_connected(std::shared_ptr<AppState> state);

// Connects to the packaged engine (127.0.0.1:4460) for up to 10 s of attempts and runs the three
// set-up steps, each within 10 s.
boost::asio::awaitable<std::expected<std::shared_ptr<ObsClient>, std::string>> setup_engine_outputs(
    std::string password);

// The same against another address; the engine's port is fixed, tests use their own.
boost::asio::awaitable<std::expected<std::shared_ptr<ObsClient>, std::string>>
setup_engine_outputs_at(std::string host, std::uint16_t port, std::string password);

}  // namespace cq
