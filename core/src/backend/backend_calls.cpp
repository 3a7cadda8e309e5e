/*
 * Implements the backend calls behind the page's commands, each building a BackendRequest and
 * sending it through send_backend_request. Every answer passes the same checks in order: a
 * transport failure's text is passed on, a non-2xx status becomes the API's error text, and
 * otherwise the body is decoded as the expected record or skipped. Paths that carry an analysis id
 * go through analysis_id_segment first, so a rejected id fails before anything is sent. Error
 * texts name share paths with an {id} placeholder rather than the id itself.
 */
#include "backend/backend_calls.hpp"

#include "backend/error_text.hpp"
#include "json/memory_cap.hpp"
#include "json/record.hpp"
#include "json/text_object.hpp"
#include "state/command_memory.hpp"

#include <fmt/format.h>

namespace cq {

namespace {

// Used only to name share requests in error texts; the real path comes from share_path.
constexpr const char* kSharePathText = "/api/analyses/{id}/share";

std::string unexpected_answer(std::string_view path_text, std::string_view description) {
    return fmt::format("respuesta de {} inesperada: {}", path_text, description);
}

// Sends the request and reads a 2xx body as `T`; `path_text` names the request in the
// unexpected-answer text.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> request_record(const BackendCall& call,
                                                                     BackendRequest request,
                                                                     std::string_view path_text) {
    auto res = co_await send_backend_request(call, std::move(request));
    if (!res) {
        co_return std::unexpected(std::move(res.error()));
    }
    // The status is checked before the body, so a failed answer is reported through its API error
    // text even when its body could not be read.
    if (!is_success_status(res->status)) {
        co_return std::unexpected(api_error_message(*res));
    }
    // The body is itself an expected value: when reading it failed, that error text is reported
    // together with the path.
    if (!res->body) {
        co_return std::unexpected(unexpected_answer(path_text, res->body.error()));
    }
    auto record = json::read_json_text<T>(*res->body);
    // Any decoding problem gives the fixed decode-error text, not the decoder's own message.
    if (!record) {
        co_return std::unexpected(unexpected_answer(path_text, http::kDecodeError));
    }
    co_return std::move(*record);
}

// Sends a request whose 2xx answer is not read.
boost::asio::awaitable<std::expected<void, std::string>> request_unread(const BackendCall& call,
                                                                        BackendRequest request) {
    // Cleared before sending so a 2xx body is not read; a non-2xx answer still goes through
    // api_error_message.
    request.read_success_body = false;
    auto res = co_await send_backend_request(call, std::move(request));
    if (!res) {
        co_return std::unexpected(std::move(res.error()));
    }
    if (!is_success_status(res->status)) {
        co_return std::unexpected(api_error_message(*res));
    }
    co_return std::expected<void, std::string>();
}

std::expected<std::string, std::string> share_path(const std::string& analysis_id) {
    // The id becomes a path segment first; if it is refused, its error text is returned as is and
    // no request is made.
    auto segment = analysis_id_segment(analysis_id);
    if (!segment) {
        return std::unexpected(std::move(segment.error()));
    }
    return "/api/analyses/" + *segment + "/share";
}

}  // namespace

std::string api_error_message(const http::Response& response) {
    // A body that could not be read is passed to error_message as an error value rather than
    // dropped.
    std::expected<ApiErrorBody, std::string> body = response.body
                                                        ? read_api_error_body(*response.body)
                                                        : std::unexpected(response.body.error());
    return error_message(response.status, body);
}

boost::asio::awaitable<std::expected<HistoryPage, std::string>> fetch_history(
    const BackendCall& call, std::optional<std::string> cursor,
    std::optional<std::uint32_t> limit) {
    // Query pairs are added only for the arguments given; a limit of 20 is sent as the text "20".
    BackendRequest req{"GET", "/api/analyses/history"};
    if (cursor) {
        req.query.emplace_back("cursor", std::move(*cursor));
    }
    if (limit) {
        req.query.emplace_back("limit", std::to_string(*limit));
    }
    co_return co_await request_record<HistoryPage>(call, std::move(req), "/api/analyses/history");
}

boost::asio::awaitable<std::expected<AnalysisDetail, std::string>> fetch_analysis_detail(
    const BackendCall& call, const std::string& id) {
    auto segment = analysis_id_segment(id);
    if (!segment) {
        co_return std::unexpected(std::move(segment.error()));
    }
    BackendRequest req{"GET", "/api/analyses/" + *segment};
    // The raw response record is converted to AnalysisDetail only after it decoded.
    auto detail =
        co_await request_record<AnalysisDetailResponse>(call, std::move(req), "/api/analyses/{id}");
    if (!detail) {
        co_return std::unexpected(std::move(detail.error()));
    }
    co_return to_analysis_detail(std::move(*detail));
}

boost::asio::awaitable<std::expected<Profile, std::string>> fetch_profile(const BackendCall& call) {
    BackendRequest req{"GET", "/api/profile"};
    co_return co_await request_record<Profile>(call, std::move(req), "/api/profile");
}

boost::asio::awaitable<std::expected<void, std::string>> change_password(const BackendCall& call,
                                                                         std::string new_password,
                                                                         HeldShare memory) {
    BackendRequest req{"PATCH", "/api/profile"};
    {
        // The body takes the password's place in the count: both are held only while it is
        // written. Escapes may make it several times larger.
        const json::TextMembers body{{"password", new_password}};
        // Both sizes are counted as heap blocks: the body's length plus one for its terminator,
        // against the password's own block.
        const std::size_t body_bytes = json::heap_block_bytes(json::text_object_length(body) + 1);
        const std::size_t password_bytes = json::text_block_bytes(new_password);
        // Only the growth is asked for before writing; a 48-byte body against a 32-byte password
        // asks for 16 more, and a refusal returns the memory text with nothing sent.
        if (body_bytes > password_bytes && !memory.grow(body_bytes - password_bytes)) {
            co_return std::unexpected(commands_memory_text());
        }
        req.json_body = json::write_text_object(body);
        // Swapping with an empty string releases the password's storage, not just its length,
        // before any of its count is given back.
        std::string().swap(new_password);
        // When the body is smaller, say 32 against 48, the spare 16 are returned only after the
        // password is gone, so the count never drops below what is held.
        if (body_bytes < password_bytes) {
            memory.shrink(password_bytes - body_bytes);
        }
    }
    co_return co_await request_unread(call, std::move(req));
}

boost::asio::awaitable<std::expected<ShareStatus, std::string>> fetch_share_status(
    const BackendCall& call, const std::string& analysis_id) {
    auto path = share_path(analysis_id);
    if (!path) {
        co_return std::unexpected(std::move(path.error()));
    }
    BackendRequest req{"GET", *path};
    co_return co_await request_record<ShareStatus>(call, std::move(req), kSharePathText);
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_share_link_call(
    const BackendCall& call, const std::string& analysis_id) {
    auto path = share_path(analysis_id);
    if (!path) {
        co_return std::unexpected(std::move(path.error()));
    }
    BackendRequest req{"POST", *path};
    // The "POST " prefix tells this request apart in error texts from the GET on the same path.
    const std::string post_text = std::string("POST ") + kSharePathText;
    // The token body must decode for the call to go on, but its contents are not used; the link's
    // address comes from the status read next.
    auto token = co_await request_record<ShareTokenBody>(call, std::move(req), post_text);
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    // A second request: if it fails, its error is returned even though the POST already succeeded.
    auto status = co_await fetch_share_status(call, analysis_id);
    if (!status) {
        co_return std::unexpected(std::move(status.error()));
    }
    if (!status->url) {
        co_return std::unexpected(
            std::string("el enlace se creó pero el backend no devolvió su URL"));
    }
    co_return std::move(*status->url);
}

boost::asio::awaitable<std::expected<void, std::string>> revoke_share_link_call(
    const BackendCall& call, const std::string& analysis_id) {
    auto path = share_path(analysis_id);
    if (!path) {
        co_return std::unexpected(std::move(path.error()));
    }
    BackendRequest req{"DELETE", *path};
    co_return co_await request_unread(call, std::move(req));
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_checkout(
    const BackendCall& call) {
    BackendRequest req{"POST", "/api/stripe/checkout"};
    auto checkout =
        co_await request_record<CheckoutResponse>(call, std::move(req), "/api/stripe/checkout");
    if (!checkout) {
        co_return std::unexpected(std::move(checkout.error()));
    }
    co_return std::move(checkout->url);
}

boost::asio::awaitable<std::expected<DashboardStats, std::string>> fetch_dashboard_stats(
    const BackendCall& call, std::optional<std::string> range) {
    // Without a range no query pair is added.
    BackendRequest req{"GET", "/api/analyses/dashboard-summary"};
    if (range) {
        req.query.emplace_back("range", std::move(*range));
    }
    auto summary = co_await request_record<DashboardSummaryResponse>(
        call, std::move(req), "/api/analyses/dashboard-summary");
    if (!summary) {
        co_return std::unexpected(std::move(summary.error()));
    }
    co_return to_dashboard_stats(std::move(*summary));
}

}  // namespace cq
