/*
 * Signs a user in with email and password against the Supabase auth token endpoint, stores the
 * session and registers the "login" command. `login` first reserves command memory for the request
 * body. It then calls `request_password_grant`, which turns every failure into a user-facing text,
 * and `keep_session`. Under `sign_in_lock`, `keep_session` saves the session and only then
 * installs it in `auth_session`. A success answers with JSON null.
 */
#include "backend/login.hpp"

#include "backend/auth_records.hpp"
#include "backend/auth_settings.hpp"
#include "backend/error_text.hpp"
#include "backend/request_frame.hpp"
#include "backend/session_file.hpp"
#include "json/memory_cap.hpp"
#include "state/app_state.hpp"
#include "state/command_memory.hpp"
#include "state/command_table.hpp"

#include <fmt/format.h>

namespace cq {

// A transport failure is reported in one of two texts: building the client when the stage is
// `Client`, and contacting the server for any other stage. A 2xx answer must both read and decode
// into a grant.
boost::asio::awaitable<std::expected<Session, std::string>> request_password_grant(
    const SignInService& service, const std::string& email, const std::string& password) {
    http::Request req;
    req.method = "POST";
    // The grant type is passed in the query string, and the publishable key goes in the `apikey`
    // header.
    req.url = fmt::format("{}/auth/v1/token?grant_type=password", service.base);
    req.headers.emplace_back("apikey", service.key);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = write_password_grant_body(email, password);
    req.timeouts = service.timeouts;

    auto res = co_await service.http.send(std::move(req));
    if (!res) {
        if (res.error().stage == http::Failure::Stage::Client) {
            co_return std::unexpected(
                fmt::format("no se pudo construir el cliente HTTP: {}", res.error().description));
        }
        co_return std::unexpected(
            fmt::format("no se pudo contactar con el servidor: {}", res.error().description));
    }
    if (is_success_status(res->status)) {
        if (!res->body) {
            co_return std::unexpected(
                fmt::format("respuesta de login inesperada: {}", res->body.error()));
        }
        auto grant = read_password_grant_response(*res->body);
        if (!grant) {
            co_return std::unexpected(
                fmt::format("respuesta de login inesperada: {}", http::kDecodeError));
        }
        co_return Session{std::move(grant->access_token), std::move(grant->refresh_token)};
    }
    // For a refusal, `error_description` is preferred over `msg`. With neither, or with an
    // unreadable body, the text falls back to the status, for example "login rechazado (400 Bad
    // Request)".
    if (res->body) {
        if (auto refusal = read_supabase_auth_error(*res->body)) {
            if (refusal->error_description) {
                co_return std::unexpected(std::move(*refusal->error_description));
            }
            if (refusal->msg) {
                co_return std::unexpected(std::move(*refusal->msg));
            }
        }
    }
    co_return std::unexpected(fmt::format("login rechazado ({})", http_status_text(res->status)));
}

boost::asio::awaitable<std::expected<void, std::string>> keep_session(AppState& state,
                                                                      Session session,
                                                                      const SessionSaver& save) {
    // The sign-in lock is held until this coroutine returns, so the save and the install of one
    // sign-in are not interleaved with another. If the save fails, the session in memory is left
    // unchanged.
    auto order = co_await state.sign_in_lock.lock();
    if (auto saved = save(session); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    // The session lock is taken only after the save succeeded, and while the sign-in lock is still
    // held.
    auto held = co_await state.auth_session.lock();
    *held = std::move(session);
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<Json, std::string>> login(AppState& state, std::string email,
                                                               std::string password,
                                                               SessionSaver save,
                                                               HeldShare memory) {
    // Reserves heap space for the grant body plus one byte for its terminator. If the reservation
    // fails, nothing is sent.
    const std::size_t body_bytes =
        json::heap_block_bytes(password_grant_body_length(email, password) + 1);
    if (!memory.grow(body_bytes)) {
        co_return std::unexpected(commands_memory_text());
    }
    SignInService service{state.http, auth_base_url(), auth_publishable_key()};
    auto session = co_await request_password_grant(service, email, password);
    if (!session) {
        co_return std::unexpected(std::move(session.error()));
    }
    auto kept = co_await keep_session(state, std::move(*session), save);
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    co_return Json(nullptr);
}

// The arguments are taken by name as text. The session is saved through `save_session`, and the
// command's memory share is moved into `login`.
void register_login_command(CommandTable& table) {
    table.add("login", {{"email", ArgType::Text}, {"password", ArgType::Text}},
              [](std::shared_ptr<AppState> s,
                 CommandArgs a) -> boost::asio::awaitable<std::expected<Json, std::string>> {
                  co_return co_await login(*s, a.take_text("email"), a.take_text("password"),
                                           save_session, std::move(a.memory()));
              });
}

}  // namespace cq
