#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cq::http {

struct Timeouts {
    std::chrono::milliseconds total;
    std::chrono::milliseconds connect;
};

// A request body produced piece by piece while it is sent (the size is announced up front).
// `read` fills up to `n` bytes and returns how many; 0 before `size` bytes is a short source.
// An error text ends the transfer and is reported as the request's failure unchanged.
struct BodySource {
    std::uint64_t size = 0;
    std::move_only_function<std::expected<std::size_t, std::string>(char* buf, std::size_t n)> read;
};

struct Request {
    std::string method;  // "GET", "POST", "PATCH", "DELETE"
    std::string url;
    // Added to the query of the address parsed from `url`, form-encoded.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    // At most one of the two bodies; without either the request carries no body and no
    // content type.
    std::optional<std::string> body;
    std::optional<BodySource> stream;
    // When false, a 2xx answer completes as soon as its head has arrived; its body is not read.
    bool read_success_body = true;
    Timeouts timeouts{std::chrono::seconds(15), std::chrono::seconds(10)};
};

struct Response {
    std::uint16_t status = 0;
    // The whole body, or the description of why it could not be read to its end (`kBodyError`).
    // Empty for a 2xx answer whose body was not asked for.
    std::expected<std::string, std::string> body;
};

struct Failure {
    enum class Stage {
        Client,  // the client could not be built
        Send,    // sending or waiting for the answer's head failed
        Source,  // the body source failed; `description` is its own text
    };
    Stage stage;
    std::string description;
};

// An answer body that grows past this is given up at once, as a body not read to its end, with a
// line on standard error that says why: a peer cannot make the program hold more of it than this.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

inline constexpr const char* kBuilderError = "builder error";
inline constexpr const char* kDecodeError = "error decoding response body";
// The body broke off, grew past `kMaxAnswerBody`, or the call's time limit ran out while it was
// read.
inline constexpr const char* kBodyError = "request or response body error";

using Result = std::expected<Response, Failure>;

// Requests are sent by `Transfers` (http_transfers.hpp).

}  // namespace cq::http
