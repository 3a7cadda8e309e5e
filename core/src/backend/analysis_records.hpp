#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "json/record.hpp"
#include "state/clip_report.hpp"

namespace cq {

// The body of a failed answer of the backend's REST commands.
struct ApiErrorBody {
    std::string error;
    std::optional<std::string> code;

    bool operator==(const ApiErrorBody&) const = default;
};

constexpr auto json_record(json::Tag<ApiErrorBody>) {
    return json::record("ApiErrorBody", json::field("error", &ApiErrorBody::error),
                        json::field("code", &ApiErrorBody::code));
}

// The body of a failed save request; same members as ApiErrorBody.
struct SaveAnalysisErrorResponse {
    std::string error;
    std::optional<std::string> code;

    bool operator==(const SaveAnalysisErrorResponse&) const = default;
};

constexpr auto json_record(json::Tag<SaveAnalysisErrorResponse>) {
    return json::record("SaveAnalysisErrorResponse",
                        json::field("error", &SaveAnalysisErrorResponse::error),
                        json::field("code", &SaveAnalysisErrorResponse::code));
}

// The body of a failed analysis request: both members required.
struct AnalyzeErrorResponse {
    std::string error;
    std::string code;

    bool operator==(const AnalyzeErrorResponse&) const = default;
};

constexpr auto json_record(json::Tag<AnalyzeErrorResponse>) {
    return json::record("AnalyzeErrorResponse", json::field("error", &AnalyzeErrorResponse::error),
                        json::field("code", &AnalyzeErrorResponse::code));
}

// The 2xx answer of the analysis request. `analysis` is any JSON value (null included), held
// with its object members sorted by key; of duplicated keys inside it the last one wins.
struct AnalyzeResponse {
    nlohmann::json analysis;
    std::string game;
    std::optional<std::string> clip_path;
    std::optional<std::string> clip_url;
    std::optional<std::string> cache_key;

    bool operator==(const AnalyzeResponse&) const = default;
};

constexpr auto json_record(json::Tag<AnalyzeResponse>) {
    return json::record("AnalyzeResponse", json::field("analysis", &AnalyzeResponse::analysis),
                        json::field("game", &AnalyzeResponse::game),
                        json::field("clip_path", &AnalyzeResponse::clip_path),
                        json::field("clip_url", &AnalyzeResponse::clip_url),
                        json::field("cache_key", &AnalyzeResponse::cache_key));
}

// The three members of the analysis the program uses.
struct AnalysisPayload {
    std::string primary_error;
    std::string error_name;
    std::string block;

    bool operator==(const AnalysisPayload&) const = default;
};

constexpr auto json_record(json::Tag<AnalysisPayload>) {
    return json::record("AnalysisPayload",
                        json::field("primary_error", &AnalysisPayload::primary_error),
                        json::field("error_name", &AnalysisPayload::error_name),
                        json::field("block", &AnalysisPayload::block));
}

// The save request's body, referring to the upload's analysis answer and session identifier.
struct SaveAnalysisRequest {
    const AnalyzeResponse& response;
    const std::optional<std::string>& session_id;
};

constexpr auto json_record(json::Tag<ClipAnalysis>) {
    return json::record("ClipAnalysis", json::field("primary_error", &ClipAnalysis::primary_error),
                        json::field("error_name", &ClipAnalysis::error_name),
                        json::field("block", &ClipAnalysis::block),
                        json::field("save_warning", &ClipAnalysis::save_warning));
}

constexpr auto json_record(json::Tag<ClipReportEntry>) {
    return json::record("ClipReportEntry", json::field("clip_name", &ClipReportEntry::clip_name),
                        json::field("analysis", &ClipReportEntry::analysis),
                        json::field("error", &ClipReportEntry::error));
}

std::expected<ApiErrorBody, std::string> read_api_error_body(std::string_view body);
std::expected<SaveAnalysisErrorResponse, std::string> read_save_analysis_error_response(
    std::string_view body);
std::expected<AnalyzeErrorResponse, std::string> read_analyze_error_response(std::string_view body);
std::expected<AnalyzeResponse, std::string> read_analyze_response(std::string_view body);

// Reads from the `analysis` tree; members visited in ascending key order. The failure is the
// reader's one-line text, e.g. "invalid type: null, expected struct AnalysisPayload".
std::expected<AnalysisPayload, std::string> read_analysis_payload(const nlohmann::json& analysis);

// Compact JSON text, keys "analysis", "game", "clip_path", "clip_url", "cache_key",
// "session_id"; the analysis tree with its object members in ascending key order.
std::string write_save_analysis_request(const SaveAnalysisRequest& request);

Json write_clip_analysis(const ClipAnalysis& analysis);
Json write_clip_report_entry(const ClipReportEntry& entry);

}  // namespace cq
