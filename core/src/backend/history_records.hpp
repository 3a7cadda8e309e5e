/*
 * Declares the records of the analysis history and binds each one to its JSON keys through a
 * `json_record` overload that the JSON library finds by its `Tag` type. Backend text is read into
 * `HistoryPage` or `AnalysisDetailResponse`, the nested explanation and coaching records hang off
 * the detail response, and `to_analysis_detail` flattens that response into `AnalysisDetail` for
 * writing. Every record compares member by member through a defaulted `operator==`.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace cq {

// One analysis in the history list; read from the backend and written back to the page.
struct HistoryEntry {
    std::string id;
    std::string created_at;
    std::optional<std::string> game;
    std::optional<std::string> map;
    std::optional<std::string> primary_error;
    std::optional<std::string> confidence;

    // Defaulted equality compares all six members in declaration order.
    bool operator==(const HistoryEntry&) const = default;
};

// Each `json::field` pairs a JSON key with a member pointer. Here the keys spell the member names
// exactly, so renaming a member does not change the wire key unless its string is changed too.
constexpr auto json_record(json::Tag<HistoryEntry>) {
    return json::record("HistoryEntry", json::field("id", &HistoryEntry::id),
                        json::field("created_at", &HistoryEntry::created_at),
                        json::field("game", &HistoryEntry::game),
                        json::field("map", &HistoryEntry::map),
                        json::field("primary_error", &HistoryEntry::primary_error),
                        json::field("confidence", &HistoryEntry::confidence));
}

// One page of history entries plus the optional cursor the backend returns with it.
struct HistoryPage {
    std::vector<HistoryEntry> items;
    std::optional<std::string> next_cursor;

    bool operator==(const HistoryPage&) const = default;
};

// The page's `items` key holds an array of entries, each read and written through the
// `HistoryEntry` record.
constexpr auto json_record(json::Tag<HistoryPage>) {
    return json::record("HistoryPage", json::field("items", &HistoryPage::items),
                        json::field("next_cursor", &HistoryPage::next_cursor));
}

// Three sentences that `to_analysis_detail` joins with spaces into one `explanation` string.
struct AnalysisExplanation {
    std::string what_happened;
    std::string implicit_decision;
    std::string why_wrong;

    bool operator==(const AnalysisExplanation&) const = default;
};

constexpr auto json_record(json::Tag<AnalysisExplanation>) {
    return json::record("AnalysisExplanation",
                        json::field("what_happened", &AnalysisExplanation::what_happened),
                        json::field("implicit_decision", &AnalysisExplanation::implicit_decision),
                        json::field("why_wrong", &AnalysisExplanation::why_wrong));
}

// Only `micro_exercise` is read from the coaching object; it becomes `AnalysisDetail::exercise`.
struct AnalysisCoaching {
    std::string micro_exercise;

    bool operator==(const AnalysisCoaching&) const = default;
};

constexpr auto json_record(json::Tag<AnalysisCoaching>) {
    return json::record("AnalysisCoaching",
                        json::field("micro_exercise", &AnalysisCoaching::micro_exercise));
}

// The backend's detail of one analysis (read only).
struct AnalysisDetailResponse {
    std::string id;
    std::string created_at;
    std::optional<std::string> game;
    std::optional<std::string> map;
    std::optional<std::string> side;
    std::optional<std::string> primary_error;
    std::optional<std::string> confidence;
    std::optional<std::string> agent;
    // When the backend sends no `analysis`, the flattened detail gets no explanation.
    std::optional<AnalysisExplanation> analysis;
    std::optional<AnalysisCoaching> coaching;

    bool operator==(const AnalysisDetailResponse&) const = default;
};

// In this record `agent` is listed after `confidence`, unlike its place in `AnalysisDetail`.
constexpr auto json_record(json::Tag<AnalysisDetailResponse>) {
    using R = AnalysisDetailResponse;
    return json::record("AnalysisDetailResponse", json::field("id", &R::id),
                        json::field("created_at", &R::created_at), json::field("game", &R::game),
                        json::field("map", &R::map), json::field("side", &R::side),
                        json::field("primary_error", &R::primary_error),
                        json::field("confidence", &R::confidence), json::field("agent", &R::agent),
                        json::field("analysis", &R::analysis),
                        json::field("coaching", &R::coaching));
}

// The flattened detail the page receives (written only); `agent` comes before `primary_error`.
struct AnalysisDetail {
    std::string id;
    std::string created_at;
    std::optional<std::string> game;
    std::optional<std::string> map;
    std::optional<std::string> side;
    std::optional<std::string> agent;
    std::optional<std::string> primary_error;
    std::optional<std::string> confidence;
    std::optional<std::string> explanation;
    std::optional<std::string> exercise;

    bool operator==(const AnalysisDetail&) const = default;
};

// The keys mirror the struct one to one, and `explanation` and `exercise` are the two members
// built by `to_analysis_detail`.
constexpr auto json_record(json::Tag<AnalysisDetail>) {
    using R = AnalysisDetail;
    return json::record(
        "AnalysisDetail", json::field("id", &R::id), json::field("created_at", &R::created_at),
        json::field("game", &R::game), json::field("map", &R::map), json::field("side", &R::side),
        json::field("agent", &R::agent), json::field("primary_error", &R::primary_error),
        json::field("confidence", &R::confidence), json::field("explanation", &R::explanation),
        json::field("exercise", &R::exercise));
}

std::expected<HistoryPage, std::string> read_history_page(std::string_view body);
Json write_history_page(const HistoryPage& page);

std::expected<AnalysisDetailResponse, std::string> read_analysis_detail_response(
    std::string_view body);
// Takes the response by value so its strings can be moved into the result.
AnalysisDetail to_analysis_detail(AnalysisDetailResponse response);
Json write_analysis_detail(const AnalysisDetail& detail);

}  // namespace cq
