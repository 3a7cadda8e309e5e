/*
 * Reads the backend's JSON answers into their records and writes the records the program sends or
 * shows. Each reader is a thin wrapper over the json record reader that picks the target type, and
 * its failure is the reader's text. The save request and the report entry are built by hand, and
 * every absent optional becomes an explicit null, so each key is always present.
 */
#include "backend/analysis_records.hpp"

namespace cq {

std::expected<ApiErrorBody, std::string> read_api_error_body(std::string_view body) {
    return json::read_json_text<ApiErrorBody>(body);
}

std::expected<SaveAnalysisErrorResponse, std::string> read_save_analysis_error_response(
    std::string_view body) {
    return json::read_json_text<SaveAnalysisErrorResponse>(body);
}

std::expected<AnalyzeErrorResponse, std::string> read_analyze_error_response(
    std::string_view body) {
    return json::read_json_text<AnalyzeErrorResponse>(body);
}

std::expected<AnalyzeResponse, std::string> read_analyze_response(std::string_view body) {
    return json::read_json_text<AnalyzeResponse>(body);
}

std::expected<AnalysisPayload, std::string> read_analysis_payload(const nlohmann::json& analysis) {
    return json::read_json_value<AnalysisPayload>(analysis);
}

std::string write_save_analysis_request(const SaveAnalysisRequest& request) {
    const AnalyzeResponse& response = request.response;
    // An absent text is written as null, so a response without cache_key still sends
    // "cache_key":null.
    auto optional_text = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    Json body = Json::object();
    body["analysis"] = Json(response.analysis);
    body["game"] = response.game;
    body["clip_path"] = optional_text(response.clip_path);
    body["clip_url"] = optional_text(response.clip_url);
    body["cache_key"] = optional_text(response.cache_key);
    body["session_id"] = optional_text(request.session_id);
    return json::to_json_text(body);
}

Json write_clip_analysis(const ClipAnalysis& analysis) {
    return json::write_json(analysis);
}

Json write_clip_report_entry(const ClipReportEntry& entry) {
    Json object = Json::object();
    object["clip_name"] = entry.clip_name;
    // An entry with neither analysis nor error still writes both keys, each as null.
    object["analysis"] = entry.analysis ? write_clip_analysis(*entry.analysis) : Json(nullptr);
    object["error"] = entry.error ? Json(*entry.error) : Json(nullptr);
    return object;
}

}  // namespace cq
