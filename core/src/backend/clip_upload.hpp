#pragma once

#include "backend/clip_body.hpp"
#include "backend/request_frame.hpp"
#include "state/clip_report.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace cq {

struct AppState;
struct SaveAnalysisRequest;

inline constexpr const char* kNoSessionProblem =
    "No hay sesión de usuario: los clips de esta partida no se subieron.";

// Sends one clip to the backend for analysis, asks the backend to keep the analysis and gives
// the clip's report entry. Never fails: every failure ends up as the entry's `error` (or, for
// the save, as `save_warning`). The clip file is left where it is. A saved replay that is no
// regular video file sends nothing and gives the entry `invalid_saved_clip_text`.
boost::asio::awaitable<ClipReportEntry> upload_clip(AppState& state, std::filesystem::path path,
                                                    std::optional<std::string> session_id,
                                                    ClipOrigin origin = ClipOrigin::Chosen);

// The analysis request (multipart, the clip streamed from disk) and, once the analysis reads,
// the save request. `call.timeouts` bound each of the two requests.
boost::asio::awaitable<std::expected<ClipAnalysis, std::string>> analyze_clip(
    const BackendCall& call, const std::filesystem::path& path,
    const std::optional<std::string>& session_id, ClipOrigin origin = ClipOrigin::Chosen);

boost::asio::awaitable<std::expected<void, std::string>> save_analysis(
    const BackendCall& call, const SaveAnalysisRequest& request);

}  // namespace cq
