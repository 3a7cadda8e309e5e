/*
 * Table tests for the JSON readers and writers of profile, share-status, share-token, checkout and
 * dashboard bodies. Each case reads a body; on success it writes the record back to JSON text, and
 * on failure it yields "ERR " plus the reader's message, so one expected string covers both
 * outcomes. The cases show that records accept objects or positional arrays and write absent
 * optional fields as null. They also show that out-of-range or wrongly typed values are refused
 * with exact messages, and that dashboard summaries are converted from the response's camelCase
 * fields into the snake_case stats shape.
 */
#include <gtest/gtest.h>

#include "backend/profile_records.hpp"
#include "json/record.hpp"

namespace cq {
namespace {

// expected is either the canonical JSON written back or "ERR " followed by the reader's error
// text.
struct Case {
    const char* body;
    const char* expected;
};

// Read must return an expected-like result: testable as bool, dereferenced for the record and
// asked for error() when empty. Writing back normalises key order and fills optional fields, so
// expected is the canonical form, not the input.
template <class Read, class Write>
std::string outcome(Read read, Write write, std::string_view body) {
    auto record = read(body);
    return record ? json::to_json_text(write(*record)) : "ERR " + record.error();
}

TEST(ProfileRecords, ProfileTable) {
    // 4294967295 is the largest u32 and passes, while 4294967296 and -1 are refused. The array
    // form maps by position in the order email, plan, daily_limit, used_today, so
    // [null,"free",1,2] fills all four fields.
    const Case cases[] = {
        {R"({"email":"a@b.c","plan":"pro","daily_limit":50,"used_today":3})",
         R"({"email":"a@b.c","plan":"pro","daily_limit":50,"used_today":3})"},
        {R"({"plan":"free","daily_limit":0,"used_today":0,"email":null})",
         R"({"email":null,"plan":"free","daily_limit":0,"used_today":0})"},
        {R"({"plan":"free","daily_limit":4294967295,"used_today":1})",
         R"({"email":null,"plan":"free","daily_limit":4294967295,"used_today":1})"},
        {R"([null,"free",1,2])", R"({"email":null,"plan":"free","daily_limit":1,"used_today":2})"},
        {R"({"plan":"free","daily_limit":-1,"used_today":0})",
         "ERR invalid value: integer `-1`, expected u32"},
        {R"({"plan":"free","daily_limit":2.5,"used_today":0})",
         "ERR invalid type: floating point `2.5`, expected u32"},
        {R"({"plan":"free","daily_limit":4294967296,"used_today":0})",
         "ERR invalid value: integer `4294967296`, expected u32"},
        {R"({"plan":"free","daily_limit":1})", "ERR missing field `used_today`"},
        {R"({"plan":null,"daily_limit":1,"used_today":0})",
         "ERR invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(read_profile, write_profile, c.body), c.expected) << c.body;
    }
}

TEST(ProfileRecords, SharingAndCheckout) {
    // shared must be a JSON boolean: the integer 1 and the string "true" are both refused, and a
    // missing url is written back as null.
    const Case share[] = {
        {R"({"shared":true})", R"({"shared":true,"url":null})"},
        {R"({"shared":false,"url":"https://x/s/1"})", R"({"shared":false,"url":"https://x/s/1"})"},
        {R"({"shared":1})", "ERR invalid type: integer `1`, expected a boolean"},
        {R"({"shared":"true"})", R"(ERR invalid type: string "true", expected a boolean)"},
        {R"({"url":"u"})", "ERR missing field `shared`"},
    };
    for (const auto& c : share) {
        EXPECT_EQ(outcome(read_share_status, write_share_status, c.body), c.expected) << c.body;
    }

    // Unknown fields such as "extra" are ignored by the reader.
    EXPECT_EQ(read_share_token_body(R"({"token":"t","extra":[1]})")->token, "t");
    EXPECT_EQ(read_share_token_body(R"({"url":"u"})").error(), "missing field `token`");
    // An empty array fails on length, and the message names the struct and its single element.
    EXPECT_EQ(read_share_token_body("[]").error(),
              "invalid length 0, expected struct ShareTokenBody with 1 element");
    EXPECT_EQ(read_checkout_response(R"({"url":"https://pay/x"})")->url, "https://pay/x");
    EXPECT_EQ(read_checkout_response(R"({"url":null})").error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_checkout_response("{}").error(), "missing field `url`");
}

// Reads the response, converts it with to_dashboard_stats and writes the stats, so the output uses
// total_analyses, by_block, dominant_block and trend whatever the input's field names.
std::string dashboard_outcome(std::string_view body) {
    auto summary = read_dashboard_summary_response(body);
    return summary ? json::to_json_text(write_dashboard_stats(to_dashboard_stats(*summary)))
                   : "ERR " + summary.error();
}

TEST(ProfileRecords, DashboardTable) {
    // A body already in the stats shape is refused for lacking totalAnalyses. The array form needs
    // four elements, so dominantBlock counts as a position even though the object form may omit
    // it, and a three-element array fails.
    const Case cases[] = {
        {R"({"totalAnalyses":4,"activityLast7Days":[],"blockDistribution":[]})",
         R"({"total_analyses":4,"by_block":[],"dominant_block":null,"trend":[]})"},
        // Passed on as it came: duplicates, order and an unrelated dominant block kept.
        {R"({"totalAnalyses":3,"activityLast7Days":[{"date":"d2","count":1},["d1",2]],"blockDistribution":[{"block":"risk","count":1},{"block":"risk","count":2}],"dominantBlock":"timing"})",
         R"({"total_analyses":3,"by_block":[{"block":"risk","count":1},{"block":"risk","count":2}],"dominant_block":"timing","trend":[{"date":"d2","count":1},{"date":"d1","count":2}]})"},
        {R"({"total_analyses":4,"by_block":[],"trend":[]})", "ERR missing field `totalAnalyses`"},
        {R"({"totalAnalyses":1,"activityLast7Days":[{"date":"d"}],"blockDistribution":[]})",
         "ERR missing field `count`"},
        {R"({"totalAnalyses":1,"activityLast7Days":[],"blockDistribution":[["b"]]})",
         "ERR invalid length 1, expected struct DashboardBlockShareResponse with 2 elements"},
        {R"({"totalAnalyses":1,"activityLast7Days":[],"blockDistribution":[{"block":"b","count":-3}]})",
         "ERR invalid value: integer `-3`, expected u32"},
        {"[1,[],[]]",
         "ERR invalid length 3, expected struct DashboardSummaryResponse with 4 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dashboard_outcome(c.body), c.expected) << c.body;
    }
    // The single-record writers produce the same object shape seen inside the trend and by_block
    // lists above.
    EXPECT_EQ(json::to_json_text(write_trend_point({"d", 7})), R"({"date":"d","count":7})");
    EXPECT_EQ(json::to_json_text(write_dashboard_block_share_response({"b", 0})),
              R"({"block":"b","count":0})");
    // This is the fragment that length errors end with, as in "invalid length 1, expected struct
    // DashboardBlockShareResponse with 2 elements".
    EXPECT_EQ(json::array_expectation_text<TrendPoint>(), "struct TrendPoint with 2 elements");
}

}  // namespace
}  // namespace cq
