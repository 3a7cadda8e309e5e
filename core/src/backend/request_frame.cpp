/*
 * Turns a BackendCall and a BackendRequest into one HTTP request carrying a bearer token, sends
 * it, and maps transport failures to Spanish text for the user. The token is copied out of the
 * shared session; a caller gets it with require_access_token, puts it in a BackendCall, then calls
 * send_backend_request.
 */
#include "backend/request_frame.hpp"

#include "state/app_state.hpp"

#include <fmt/format.h>

namespace cq {

boost::asio::awaitable<std::optional<std::string>> copy_access_token(AppState& state) {
    // The lock guard lives until the coroutine returns, so the session stays locked only while the
    // token is read and copied.
    auto session = co_await state.auth_session.lock();
    if (!session->has_value()) {
        co_return std::nullopt;
    }
    co_return (*session)->access_token;
}

boost::asio::awaitable<std::expected<std::string, std::string>> require_access_token(
    AppState& state) {
    auto token = co_await copy_access_token(state);
    if (!token) {
        co_return std::unexpected(std::string(kUnauthenticatedText));
    }
    co_return std::move(*token);
}

std::string backend_failure_text(const http::Failure& failure) {
    // Client and Send failures get a prefix naming the stage; a Source failure is returned with
    // its description alone.
    switch (failure.stage) {
        case http::Failure::Stage::Client:
            return fmt::format("no se pudo construir el cliente HTTP: {}", failure.description);
        case http::Failure::Stage::Send:
            return fmt::format("no se pudo contactar con el backend: {}", failure.description);
        case http::Failure::Stage::Source:
            break;
    }
    return failure.description;
}

boost::asio::awaitable<std::expected<http::Response, std::string>> send_backend_request(
    const BackendCall& call, BackendRequest request) {
    http::Request req;
    req.method = std::move(request.method);
    // The path is joined to the base with no separator added, so exactly one of the two must
    // supply the slash between them.
    req.url = call.base + request.path;
    req.query = std::move(request.query);
    req.headers.emplace_back("Authorization", "Bearer " + call.token);
    // Content-Type is set only when there is a JSON body, so a request without one carries no
    // Content-Type header.
    if (request.json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(request.json_body);
    }
    req.read_success_body = request.read_success_body;
    req.timeouts = call.timeouts;
    auto res = co_await call.http.send(std::move(req));
    if (!res) {
        co_return std::unexpected(backend_failure_text(res.error()));
    }
    co_return std::move(*res);
}

}  // namespace cq
