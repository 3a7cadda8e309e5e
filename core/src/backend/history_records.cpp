/*
 * Reads history pages and analysis details from backend JSON and writes them out for the page
 * through the JSON record descriptions in the header. `to_analysis_detail` flattens the backend
 * detail into the shape the page receives.
 */
#include "backend/history_records.hpp"

#include <fmt/format.h>

namespace cq {

std::expected<HistoryPage, std::string> read_history_page(std::string_view body) {
    return json::read_json_text<HistoryPage>(body);
}

Json write_history_page(const HistoryPage& page) {
    return json::write_json(page);
}

std::expected<AnalysisDetailResponse, std::string> read_analysis_detail_response(
    std::string_view body) {
    return json::read_json_text<AnalysisDetailResponse>(body);
}

// Takes the response by value and moves each member across, so the caller's copy is left with
// moved-from strings when it passes an rvalue.
AnalysisDetail to_analysis_detail(AnalysisDetailResponse response) {
    AnalysisDetail detail;
    detail.id = std::move(response.id);
    detail.created_at = std::move(response.created_at);
    detail.game = std::move(response.game);
    detail.map = std::move(response.map);
    detail.side = std::move(response.side);
    detail.agent = std::move(response.agent);
    detail.primary_error = std::move(response.primary_error);
    detail.confidence = std::move(response.confidence);
    // The three parts are joined with single spaces, for example "A", "B", "C" gives "A B C".
    // Empty parts still leave their spaces. With no `analysis` the explanation stays empty
    // (nullopt).
    if (response.analysis) {
        const auto& a = *response.analysis;
        detail.explanation =
            fmt::format("{} {} {}", a.what_happened, a.implicit_decision, a.why_wrong);
    }
    // Only the micro exercise is kept from the coaching. With no coaching, `exercise` stays
    // nullopt.
    if (response.coaching) {
        detail.exercise = std::move(response.coaching->micro_exercise);
    }
    return detail;
}

Json write_analysis_detail(const AnalysisDetail& detail) {
    return json::write_json(detail);
}

}  // namespace cq
