/*
 * Uploads one clip for analysis and then asks the backend to keep the result. `upload_clip` takes
 * the access token from the app state, builds a `BackendCall` and hands it to `analyze_clip`.
 * `analyze_clip` builds a multipart form, opens the clip on the blocking pool, streams a POST to
 * /api/analyze, and decodes the answer and its analysis payload. It then passes the whole answer
 * to `save_analysis`. Every failure travels as an error string in `std::expected` until
 * `upload_clip` folds it into the report entry; a failed save becomes only a warning on an
 * analysis that otherwise succeeded.
 */
#include "backend/clip_upload.hpp"

#include "backend/analysis_records.hpp"
#include "backend/api_base_url.hpp"
#include "backend/clip_body.hpp"
#include "backend/clip_name.hpp"
#include "backend/error_text.hpp"
#include "backend/multipart_form.hpp"
#include "runtime/blocking.hpp"
#include "runtime/logger.hpp"
#include "state/app_state.hpp"
#include "state/capture_status_ops.hpp"

#include <fmt/format.h>

namespace cq {

namespace {

// The placeholder takes one of three things: the body read error, the fixed decode error text, or
// the payload reader's error.
constexpr const char* kAnalyzeUnexpected = "respuesta de /api/analyze inesperada: {}";

// Opens the clip on the blocking pool; a failure of the blocking task itself is reported as
// an I/O error of its own.
boost::asio::awaitable<std::expected<http::BodySource, std::string>> open_clip_form_body(
    boost::asio::thread_pool& pool, const std::filesystem::path& path, const ClipForm& form,
    ClipOrigin origin) {
    try {
        // The lambda captures `path` and `form` by reference. That works only because both outlive
        // the `co_await` below: `path` belongs to the caller and `form` is a local of
        // `analyze_clip`.
        auto open = [&] { return open_clip_body(path, form.prefix, form.suffix, origin); };
        auto body = co_await run_blocking(pool, std::move(open));
        co_return body;
    } catch (...) {
        co_return std::unexpected(clip_read_error(path, "background task failed"));
    }
}

}  // namespace

// With `read_success_body` false, a 2xx answer ends the transfer right after its head, so success
// is judged by the status alone. Only a failed answer has its body read, as a
// `SaveAnalysisErrorResponse`.
boost::asio::awaitable<std::expected<void, std::string>> save_analysis(
    const BackendCall& call, const SaveAnalysisRequest& request) {
    BackendRequest req{"POST", "/api/save-analysis"};
    req.json_body = write_save_analysis_request(request);
    req.read_success_body = false;
    // A transport failure is passed on unchanged, with no status text added.
    auto res = co_await send_backend_request(call, std::move(req));
    if (!res) {
        co_return std::unexpected(std::move(res.error()));
    }
    if (is_success_status(res->status)) {
        co_return std::expected<void, std::string>();
    }
    // If the body could not be read, its error string is handed over, but `error_message` then
    // shows only the "fallo sin detalle (status)" fallback, not that string.
    std::expected<SaveAnalysisErrorResponse, std::string> body =
        res->body ? read_save_analysis_error_response(*res->body)
                  : std::unexpected(res->body.error());
    co_return std::unexpected(error_message(res->status, body));
}

boost::asio::awaitable<std::expected<ClipAnalysis, std::string>> analyze_clip(
    const BackendCall& call, const std::filesystem::path& path,
    const std::optional<std::string>& session_id, ClipOrigin origin) {
    // The boundary is random for each upload. The form's prefix and suffix wrap the clip bytes,
    // and `form.content_type()` must name the same boundary, so the form is built once and used
    // for both.
    ClipForm form = clip_form(random_form_boundary(), clip_name(path), session_id);
    auto body = co_await open_clip_form_body(call.pool, path, form, origin);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }

    http::Request req;
    req.method = "POST";
    // The request is built here directly so it can carry a streamed body. The token goes out as a
    // bearer credential and `call.timeouts` bounds this request.
    req.url = fmt::format("{}/api/analyze", call.base);
    req.headers.emplace_back("Authorization", "Bearer " + call.token);
    req.headers.emplace_back("Content-Type", form.content_type());
    req.stream = std::move(*body);
    req.timeouts = call.timeouts;
    auto res = co_await call.http.send(std::move(req));
    if (!res) {
        co_return std::unexpected(backend_failure_text(res.error()));
    }

    // For a non-2xx answer the error body is decoded as an `AnalyzeErrorResponse`. An unreadable
    // or undecodable body falls back to text built from the status alone.
    if (!is_success_status(res->status)) {
        std::expected<AnalyzeErrorResponse, std::string> error_body =
            res->body ? read_analyze_error_response(*res->body)
                      : std::unexpected(res->body.error());
        co_return std::unexpected(error_text_from_analyze_body(res->status, error_body));
    }
    // A 2xx answer whose body failed to arrive carries the read error in the message.
    if (!res->body) {
        co_return std::unexpected(fmt::format(kAnalyzeUnexpected, res->body.error()));
    }
    auto answer = read_analyze_response(*res->body);
    // A decode failure reports the fixed `http::kDecodeError` text, not the reader's own message.
    if (!answer) {
        co_return std::unexpected(fmt::format(kAnalyzeUnexpected, http::kDecodeError));
    }
    // The `analysis` member is decoded a second time into the payload whose members fill
    // `ClipAnalysis`.
    auto payload = read_analysis_payload(answer->analysis);
    if (!payload) {
        co_return std::unexpected(fmt::format(kAnalyzeUnexpected, payload.error()));
    }

    // The save request copies the whole decoded answer. The analysis is then built by moving out
    // of `payload`, which is a separate object, so the save request is unaffected.
    SaveAnalysisRequest save{*answer, session_id};
    ClipAnalysis analysis{std::move(payload->primary_error), std::move(payload->error_name),
                          std::move(payload->block), std::nullopt};
    // A failed save does not fail the upload. It is logged and kept as `save_warning`, and the
    // analysis is still returned.
    auto saved = co_await save_analysis(call, save);
    if (!saved) {
        log::err("[upload] /api/save-analysis no persistió el análisis de {}: {}",
                 display_path(path), saved.error());
        analysis.save_warning = std::move(saved.error());
    }
    co_return analysis;
}

boost::asio::awaitable<ClipReportEntry> upload_clip(AppState& state, std::filesystem::path path,
                                                    std::optional<std::string> session_id,
                                                    ClipOrigin origin) {
    ClipReportEntry entry;
    entry.clip_name = clip_name(path);
    // Without a token no request is made: the problem is marked in the app state and the entry
    // carries only its name and error.
    auto token = co_await copy_access_token(state);
    if (!token) {
        log::err(fmt::format("[upload] no hay sesión de usuario, no se sube el clip: {}",
                             display_path(path)));
        co_await mark_problem(state, kNoSessionProblem);
        entry.error = "no hay sesión de usuario";
        co_return entry;
    }
    // `kUploadTimeouts` bounds each of the two requests separately, the analysis and the save.
    BackendCall call{state.http, state.blocking_pool, api_base_url(), std::move(*token),
                     kUploadTimeouts};
    auto analysis = co_await analyze_clip(call, path, session_id, origin);
    // On failure `entry.analysis` stays empty and only `error` is set.
    if (!analysis) {
        log::err("[upload] fallo subiendo {}: {}", display_path(path), analysis.error());
        entry.error = std::move(analysis.error());
        co_return entry;
    }
    entry.analysis = std::move(*analysis);
    co_return entry;
}

}  // namespace cq
