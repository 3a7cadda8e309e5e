/*
 * Checks how history pages and analysis details are read from a server body and then written back
 * as JSON text. Each case goes through one helper that either serialises the parsed record or
 * yields "ERR " followed by the reader's error text, so a single string compares both outcomes.
 * The tables show the accepted object and positional array forms, the nulls filled in for absent
 * optional fields, the extra keys that are dropped, and the exact wording of type, length,
 * missing-field and duplicate-field errors.
 */
#include <gtest/gtest.h>

#include "backend/history_records.hpp"
#include "json/record.hpp"

namespace cq {
namespace {

// Parses the page and writes it straight back. Success and failure then share one string form:
// absent optional fields come out as null, and an absent next_cursor does too.
std::string history_outcome(std::string_view body) {
    auto page = read_history_page(body);
    return page ? json::to_json_text(write_history_page(*page)) : "ERR " + page.error();
}

// Puts to_analysis_detail between reading and writing. The expected text is therefore the
// flattened detail, where analysis becomes "explanation" and coaching's micro_exercise becomes
// "exercise", not the nested response.
std::string detail_outcome(std::string_view body) {
    auto response = read_analysis_detail_response(body);
    return response ? json::to_json_text(write_analysis_detail(to_analysis_detail(*response)))
                    : "ERR " + response.error();
}

// One table row: the server body, then the expected serialised text or the "ERR ..." line.
struct Case {
    const char* body;
    const char* expected;
};

TEST(HistoryRecords, HistoryPageTable) {
    // In array form a page is [entries, cursor] with exactly 2 elements, and each entry has 6, in
    // the order id, created_at, game, map, primary_error, confidence. Shorter arrays fail with a
    // length error that names the struct.
    const Case cases[] = {
        {R"({"items":[]})", R"({"items":[],"next_cursor":null})"},
        {R"({"items":[{"id":"a","created_at":"t"}],"next_cursor":"c2"})",
         R"({"items":[{"id":"a","created_at":"t","game":null,"map":null,"primary_error":null,"confidence":null}],"next_cursor":"c2"})"},
        // Extra keys do not reach the page; values pass through as texts.
        {R"({"items":[{"side":"atk","agent":"x","confidence":"Alta","map":"Bind","game":"g","primary_error":"p","created_at":"2024-02-30","id":"1"}],"total":9})",
         R"({"items":[{"id":"1","created_at":"2024-02-30","game":"g","map":"Bind","primary_error":"p","confidence":"Alta"}],"next_cursor":null})"},
        {R"([[["1","t",null,null,null,null]],null])",
         R"({"items":[{"id":"1","created_at":"t","game":null,"map":null,"primary_error":null,"confidence":null}],"next_cursor":null})"},
        {R"({"items":[{"id":"a","created_at":"t"},{"created_at":"t"}]})", "ERR missing field `id`"},
        {R"({"items":[{"id":"a","created_at":"t","confidence":0.9}]})",
         "ERR invalid type: floating point `0.9`, expected a string"},
        {R"({"items":null})", "ERR invalid type: null, expected a sequence"},
        {R"({"next_cursor":"c"})", "ERR missing field `items`"},
        {R"({"items":["a"]})", R"(ERR invalid type: string "a", expected struct HistoryEntry)"},
        {R"({"items":[],"items":[]})", "ERR duplicate field `items`"},
        {R"({"items":[["1","t"]]})",
         "ERR invalid length 2, expected struct HistoryEntry with 6 elements"},
        {R"([[]])", "ERR invalid length 1, expected struct HistoryPage with 2 elements"},
    };
    for (const auto& c : cases) {
        // The body is printed beside a failure so the failing row can be seen.
        EXPECT_EQ(history_outcome(c.body), c.expected) << c.body;
    }
}

TEST(HistoryRecords, AnalysisDetailTable) {
    // Explanation joins what_happened, implicit_decision and why_wrong with one space and trims
    // nothing. Three empty parts give "  ", and "", "b ", "c" give " b  c". Positional order is
    // id, created_at, game, map, side, primary_error, confidence, agent, analysis, coaching: 10
    // elements.
    const Case cases[] = {
        {R"({"id":"1","created_at":"t","primary_error":"p","agent":"Jett","analysis":{"what_happened":"a","implicit_decision":"b","why_wrong":"c"},"coaching":{"micro_exercise":"e","extra":1}})",
         R"({"id":"1","created_at":"t","game":null,"map":null,"side":null,"agent":"Jett","primary_error":"p","confidence":null,"explanation":"a b c","exercise":"e"})"},
        {R"({"id":"1","created_at":"t","analysis":null,"coaching":null})",
         R"({"id":"1","created_at":"t","game":null,"map":null,"side":null,"agent":null,"primary_error":null,"confidence":null,"explanation":null,"exercise":null})"},
        {R"({"id":"1","created_at":"t","analysis":{"what_happened":"","implicit_decision":"","why_wrong":""}})",
         R"({"id":"1","created_at":"t","game":null,"map":null,"side":null,"agent":null,"primary_error":null,"confidence":null,"explanation":"  ","exercise":null})"},
        {R"({"id":"1","created_at":"t","analysis":{"what_happened":"","implicit_decision":"b ","why_wrong":"c"}})",
         R"({"id":"1","created_at":"t","game":null,"map":null,"side":null,"agent":null,"primary_error":null,"confidence":null,"explanation":" b  c","exercise":null})"},
        // Nested records in array form.
        {R"(["1","t","g","m","s","p","c","a",["x","y","z"],["e"]])",
         R"({"id":"1","created_at":"t","game":"g","map":"m","side":"s","agent":"a","primary_error":"p","confidence":"c","explanation":"x y z","exercise":"e"})"},
        {R"({"id":"1","created_at":"t","analysis":{"what_happened":"a","implicit_decision":"b"}})",
         "ERR missing field `why_wrong`"},
        {R"({"id":"1","created_at":"t","coaching":{}})", "ERR missing field `micro_exercise`"},
        {R"({"id":"1","created_at":"t","coaching":"x"})",
         R"(ERR invalid type: string "x", expected struct AnalysisCoaching)"},
        {R"({"id":"1","created_at":"t","coaching":[]})",
         "ERR invalid length 0, expected struct AnalysisCoaching with 1 element"},
        {R"({"id":1,"created_at":"t"})", "ERR invalid type: integer `1`, expected a string"},
        {R"({"created_at":null,"id":"1"})", "ERR invalid type: null, expected a string"},
        {R"(["1","t"])",
         "ERR invalid length 2, expected struct AnalysisDetailResponse with 10 elements"},
        {R"({"id":"1","created_at":"t"} x)", "ERR malformed JSON at byte 28"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail_outcome(c.body), c.expected) << c.body;
    }
    // The wording used in length errors for the array form of the 3-part explanation record.
    EXPECT_EQ(json::array_expectation_text<AnalysisExplanation>(),
              "struct AnalysisExplanation with 3 elements");
}

}  // namespace
}  // namespace cq
