/*
 * Wraps the generic JSON reader and writer for the session file and the sign-in exchange, using
 * the field layout declared with each record, and builds the password grant's request body.
 */
#include "backend/auth_records.hpp"

#include "json/text_object.hpp"

namespace cq {

std::expected<Session, std::string> read_session(std::string_view text) {
    return json::read_json_text<Session>(text, json::Form::ObjectOnly);
}

std::string write_session(const Session& session) {
    return json::write_json_text(session);
}

std::expected<PasswordGrantResponse, std::string> read_password_grant_response(
    std::string_view body) {
    return json::read_json_text<PasswordGrantResponse>(body);
}

std::expected<SupabaseAuthError, std::string> read_supabase_auth_error(std::string_view body) {
    return json::read_json_text<SupabaseAuthError>(body);
}

std::string write_password_grant_body(const std::string& email, const std::string& password) {
    // Read in place: the texts may be large.
    return json::write_text_object({{"email", email}, {"password", password}});
}

std::size_t password_grant_body_length(const std::string& email, const std::string& password) {
    // Built from the same two members as the body above, so the reported length matches what
    // write_password_grant_body produces; change both together.
    return json::text_object_length({{"email", email}, {"password", password}});
}

}  // namespace cq
