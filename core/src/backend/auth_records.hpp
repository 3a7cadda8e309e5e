#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/record.hpp"
#include "state/session.hpp"

namespace cq {

// session.json's form: "access_token" then "refresh_token", both required.
constexpr auto json_record(json::Tag<Session>) {
    return json::record("Session", json::field("access_token", &Session::access_token),
                        json::field("refresh_token", &Session::refresh_token));
}

// The answer of an accepted password grant; every other key is skipped.
struct PasswordGrantResponse {
    std::string access_token;
    std::string refresh_token;
};

constexpr auto json_record(json::Tag<PasswordGrantResponse>) {
    return json::record("PasswordGrantResponse",
                        json::field("access_token", &PasswordGrantResponse::access_token),
                        json::field("refresh_token", &PasswordGrantResponse::refresh_token));
}

// The body of a refused sign-in.
struct SupabaseAuthError {
    std::optional<std::string> error_description;
    std::optional<std::string> msg;
};

constexpr auto json_record(json::Tag<SupabaseAuthError>) {
    return json::record("SupabaseAuthError",
                        json::field("error_description", &SupabaseAuthError::error_description),
                        json::field("msg", &SupabaseAuthError::msg));
}

// session.json is read only as an object, never in the array form.
std::expected<Session, std::string> read_session(std::string_view text);
// Compact {"access_token":...,"refresh_token":...}.
std::string write_session(const Session& session);

std::expected<PasswordGrantResponse, std::string> read_password_grant_response(
    std::string_view body);
std::expected<SupabaseAuthError, std::string> read_supabase_auth_error(std::string_view body);

// The password grant's request body: {"email":...,"password":...}, texts exactly as given.
std::string write_password_grant_body(const std::string& email, const std::string& password);
// Its length, known before it is made.
std::size_t password_grant_body_length(const std::string& email, const std::string& password);

}  // namespace cq
