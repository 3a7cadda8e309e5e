/*
 * Turns HTTP status codes and decoded backend error bodies into the texts shown to the user.
 * Status phrases come from a fixed table searched in order. `http_status_text` joins the number
 * and the phrase. The error-body overloads share `text_of`, which prefixes an optional code. When
 * a body could not be read, each path falls back to a text built from the status alone, and the
 * read error itself is dropped.
 */
#include "backend/error_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace cq {
namespace {

// Our own phrases: the phrase an answer carries on the wire is never shown.
constexpr std::pair<std::uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// For example, 502 gives "fallo sin detalle (502 Bad Gateway)". The reason the body failed to read
// is not part of the text.
std::string fallback(std::uint16_t status) {
    return fmt::format("fallo sin detalle ({})", http_status_text(status));
}

// `Body` must have an optional-like `code` and a string `error`. A code "E1" with error "x" gives
// "E1: x"; with no code the result is just "x", which may be empty.
template <class Body>
std::string text_of(std::uint16_t status, const std::expected<Body, std::string>& body) {
    if (!body) {
        return fallback(status);
    }
    if (body->code) {
        return fmt::format("{}: {}", *body->code, body->error);
    }
    return body->error;
}

}  // namespace

// Linear search over the table, so the first entry with a matching code wins. A code that is not
// listed, such as 499 or 0, gives an empty view.
std::string_view http_reason_phrase(std::uint16_t status) {
    const auto* found = std::find_if(std::begin(kReasonPhrases), std::end(kReasonPhrases),
                                     [&](const auto& entry) { return entry.first == status; });
    return found == std::end(kReasonPhrases) ? std::string_view{} : found->second;
}

// The number is always printed. For example, 0 gives "0 <unknown status code>".
std::string http_status_text(std::uint16_t status) {
    const std::string_view phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string error_message(std::uint16_t status,
                          const std::expected<ApiErrorBody, std::string>& body) {
    return text_of(status, body);
}

std::string error_message(std::uint16_t status,
                          const std::expected<SaveAnalysisErrorResponse, std::string>& body) {
    return text_of(status, body);
}

// Here `code` is not optional, so a readable body always gives "code: error".
std::string error_text_from_analyze_body(
    std::uint16_t status, const std::expected<AnalyzeErrorResponse, std::string>& body) {
    return body ? fmt::format("{}: {}", body->code, body->error) : fallback(status);
}

}  // namespace cq
