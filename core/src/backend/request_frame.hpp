#pragma once

#include "backend/url_encoding.hpp"
#include "runtime/http_client.hpp"
#include "runtime/http_transfers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace cq {

struct AppState;

inline constexpr http::Timeouts kBackendTimeouts{std::chrono::seconds(15),
                                                 std::chrono::seconds(10)};
inline constexpr http::Timeouts kUploadTimeouts{std::chrono::seconds(120),
                                                std::chrono::seconds(10)};

inline constexpr const char* kUnauthenticatedText = "UNAUTHENTICATED: no hay sesión de usuario";

// A copy of the held access token; the `auth_session` lock is held only for the copy.
boost::asio::awaitable<std::optional<std::string>> copy_access_token(AppState& state);

// The access token, or "UNAUTHENTICATED: no hay sesión de usuario".
boost::asio::awaitable<std::expected<std::string, std::string>> require_access_token(
    AppState& state);

// What a backend call needs besides its own arguments; it knows nothing of the shared state.
struct BackendCall {
    http::Transfers& http;
    boost::asio::thread_pool& pool;  // file work (opening a clip)
    std::string base;
    std::string token;
    http::Timeouts timeouts = kBackendTimeouts;
};

struct BackendRequest {
    BackendRequest(std::string m, std::string p) : method(std::move(m)), path(std::move(p)) {}

    std::string method;
    std::string path;  // appended to the base address as it stands
    QueryPairs query;
    std::optional<std::string> json_body;  // sent as application/json
    bool read_success_body = true;
};

// 200 to 299.
inline bool is_success_status(std::uint16_t status) {
    return static_cast<std::uint16_t>(status - 200) < 100;
}

// Builds and sends one request with the bearer token on a new handle and waits for its answer.
// Failures: "no se pudo construir el cliente HTTP: {}" and "no se pudo contactar con el
// backend: {}".
boost::asio::awaitable<std::expected<http::Response, std::string>> send_backend_request(
    const BackendCall& call, BackendRequest request);

// The failure text of a request that could not be sent (any stage but the body source's).
std::string backend_failure_text(const http::Failure& failure);

}  // namespace cq
