/*
 * Declares the records the backend answers with and the records given to the page, each paired
 * with a json_record table that names its JSON keys and the member each fills. The read_ functions
 * in profile_records.cpp parse bodies through these tables and the write_ functions build Json
 * through the same tables. A DashboardSummaryResponse is read, converted by to_dashboard_stats
 * into DashboardStats, and only that is written.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace cq {

// The signed-in user's account; passed to the page unchanged.
struct Profile {
    // Optional, so the record can hold an account with no email.
    std::optional<std::string> email;
    std::string plan;
    std::uint32_t daily_limit = 0;
    std::uint32_t used_today = 0;

    bool operator==(const Profile&) const = default;
};

// Found through json::Tag<Profile>; the key strings here are the wire names, so renaming a member
// leaves the JSON unchanged while editing a string changes what is read and written.
constexpr auto json_record(json::Tag<Profile>) {
    return json::record("Profile", json::field("email", &Profile::email),
                        json::field("plan", &Profile::plan),
                        json::field("daily_limit", &Profile::daily_limit),
                        json::field("used_today", &Profile::used_today));
}

struct ShareStatus {
    bool shared = false;
    // Optional, so a status can carry no url, as when nothing is shared.
    std::optional<std::string> url;

    bool operator==(const ShareStatus&) const = default;
};

constexpr auto json_record(json::Tag<ShareStatus>) {
    return json::record("ShareStatus", json::field("shared", &ShareStatus::shared),
                        json::field("url", &ShareStatus::url));
}

struct ShareTokenBody {
    std::string token;

    bool operator==(const ShareTokenBody&) const = default;
};

constexpr auto json_record(json::Tag<ShareTokenBody>) {
    return json::record("ShareTokenBody", json::field("token", &ShareTokenBody::token));
}

struct CheckoutResponse {
    std::string url;

    bool operator==(const CheckoutResponse&) const = default;
};

constexpr auto json_record(json::Tag<CheckoutResponse>) {
    return json::record("CheckoutResponse", json::field("url", &CheckoutResponse::url));
}

// One error block and how many analyses fell into it.
struct DashboardBlockShareResponse {
    // Both the summary's blockDistribution and the page's by_block hold this same record, so it is
    // written with the same keys on either side.
    std::string block;
    std::uint32_t count = 0;

    bool operator==(const DashboardBlockShareResponse&) const = default;
};

constexpr auto json_record(json::Tag<DashboardBlockShareResponse>) {
    return json::record("DashboardBlockShareResponse",
                        json::field("block", &DashboardBlockShareResponse::block),
                        json::field("count", &DashboardBlockShareResponse::count));
}

// The activity of one day.
struct TrendPoint {
    std::string date;
    std::uint32_t count = 0;

    bool operator==(const TrendPoint&) const = default;
};

constexpr auto json_record(json::Tag<TrendPoint>) {
    return json::record("TrendPoint", json::field("date", &TrendPoint::date),
                        json::field("count", &TrendPoint::count));
}

// The backend's dashboard summary; its keys are camelCase.
struct DashboardSummaryResponse {
    // Members keep the backend's camelCase spelling, matching the keys of the table below one to
    // one; DashboardStats holds the same data under snake_case names.
    std::uint32_t totalAnalyses = 0;
    std::vector<TrendPoint> activityLast7Days;
    std::vector<DashboardBlockShareResponse> blockDistribution;
    std::optional<std::string> dominantBlock;

    bool operator==(const DashboardSummaryResponse&) const = default;
};

constexpr auto json_record(json::Tag<DashboardSummaryResponse>) {
    using R = DashboardSummaryResponse;
    return json::record("DashboardSummaryResponse", json::field("totalAnalyses", &R::totalAnalyses),
                        json::field("activityLast7Days", &R::activityLast7Days),
                        json::field("blockDistribution", &R::blockDistribution),
                        json::field("dominantBlock", &R::dominantBlock));
}

// The page's dashboard record (written only).
struct DashboardStats {
    // Filled by to_dashboard_stats from the summary's totalAnalyses; the other members come from
    // blockDistribution, dominantBlock and activityLast7Days in turn.
    std::uint32_t total_analyses = 0;
    std::vector<DashboardBlockShareResponse> by_block;
    std::optional<std::string> dominant_block;
    std::vector<TrendPoint> trend;

    bool operator==(const DashboardStats&) const = default;
};

// These keys are what the page sees, distinct from the backend's camelCase keys read by
// DashboardSummaryResponse.
constexpr auto json_record(json::Tag<DashboardStats>) {
    return json::record("DashboardStats",
                        json::field("total_analyses", &DashboardStats::total_analyses),
                        json::field("by_block", &DashboardStats::by_block),
                        json::field("dominant_block", &DashboardStats::dominant_block),
                        json::field("trend", &DashboardStats::trend));
}

// Each reader returns its record or the JSON reader's error text; nothing is checked beyond what
// the record's table requires.
std::expected<Profile, std::string> read_profile(std::string_view body);
std::expected<ShareStatus, std::string> read_share_status(std::string_view body);
std::expected<ShareTokenBody, std::string> read_share_token_body(std::string_view body);
std::expected<CheckoutResponse, std::string> read_checkout_response(std::string_view body);
std::expected<DashboardSummaryResponse, std::string> read_dashboard_summary_response(
    std::string_view body);

// Pure conversion, no failure: every summary yields a DashboardStats.
DashboardStats to_dashboard_stats(DashboardSummaryResponse summary);

Json write_profile(const Profile& profile);
Json write_share_status(const ShareStatus& status);
Json write_dashboard_stats(const DashboardStats& stats);
Json write_dashboard_block_share_response(const DashboardBlockShareResponse& block);
Json write_trend_point(const TrendPoint& point);

}  // namespace cq
