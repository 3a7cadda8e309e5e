/*
 * Parses backend response bodies into the records of profile_records.hpp and writes records back
 * as Json for the page, each through the json_record table declared beside its type. Only the
 * dashboard summary is reshaped: to_dashboard_stats moves its camelCase fields into the page's
 * snake_case record.
 */
#include "backend/profile_records.hpp"

namespace cq {

std::expected<Profile, std::string> read_profile(std::string_view body) {
    // The error text is whatever json::read_json_text reports; the readers add nothing to it.
    return json::read_json_text<Profile>(body);
}

std::expected<ShareStatus, std::string> read_share_status(std::string_view body) {
    return json::read_json_text<ShareStatus>(body);
}

std::expected<ShareTokenBody, std::string> read_share_token_body(std::string_view body) {
    return json::read_json_text<ShareTokenBody>(body);
}

std::expected<CheckoutResponse, std::string> read_checkout_response(std::string_view body) {
    return json::read_json_text<CheckoutResponse>(body);
}

std::expected<DashboardSummaryResponse, std::string> read_dashboard_summary_response(
    std::string_view body) {
    return json::read_json_text<DashboardSummaryResponse>(body);
}

DashboardStats to_dashboard_stats(DashboardSummaryResponse summary) {
    // The summary is taken by value so its vectors and optional text move into the result;
    // activityLast7Days becomes trend and blockDistribution becomes by_block.
    return DashboardStats{
        .total_analyses = summary.totalAnalyses,
        .by_block = std::move(summary.blockDistribution),
        .dominant_block = std::move(summary.dominantBlock),
        .trend = std::move(summary.activityLast7Days),
    };
}

Json write_profile(const Profile& profile) {
    return json::write_json(profile);
}
Json write_share_status(const ShareStatus& status) {
    return json::write_json(status);
}
Json write_dashboard_stats(const DashboardStats& stats) {
    return json::write_json(stats);
}

Json write_dashboard_block_share_response(const DashboardBlockShareResponse& block) {
    return json::write_json(block);
}

Json write_trend_point(const TrendPoint& point) {
    return json::write_json(point);
}

}  // namespace cq
