#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"
#include "runtime/http_client.hpp"
#include "runtime/http_transfers.hpp"
#include "state/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace cq {

struct AppState;
class CommandTable;

// Adds `login` to the dispatcher's table; the session goes to session.json via save_session.
void register_login_command(CommandTable& table);

inline constexpr http::Timeouts kSignInTimeouts{std::chrono::seconds(15), std::chrono::seconds(10)};

// Writes session.json; gives that write's error text on failure.
using SessionSaver = std::function<std::expected<void, std::string>(const Session&)>;

struct SignInService {
    http::Transfers& http;
    std::string base;  // origin of the authentication service
    std::string key;   // its publishable key, sent as "apikey"
    http::Timeouts timeouts = kSignInTimeouts;
};

// The password grant: the new session's tokens, or the sign-in's error text.
boost::asio::awaitable<std::expected<Session, std::string>> request_password_grant(
    const SignInService& service, const std::string& email, const std::string& password);

// Writes the session to its file first and then puts it in `auth_session`. Overlapping
// sign-ins are serialised so the file and the held session always agree.
boost::asio::awaitable<std::expected<void, std::string>> keep_session(AppState& state,
                                                                      Session session,
                                                                      const SessionSaver& save);

// The `login` command: signs in and keeps the session; answers null. The request body is
// counted in `memory`, the texts' part of the commands' shared count, before it is made.
boost::asio::awaitable<std::expected<Json, std::string>> login(AppState& state, std::string email,
                                                               std::string password,
                                                               SessionSaver save,
                                                               HeldShare memory = {});

}  // namespace cq
