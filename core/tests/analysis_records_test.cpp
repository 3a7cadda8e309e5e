#include <gtest/gtest.h>

#include "backend/analysis_records.hpp"
#include "json/record.hpp"

namespace cq {
namespace {

struct Case {
    const char* analysis;
    const char* expected;
};

// Reads the analysis answer as the upload does, then the payload from its tree.
std::string payload_outcome(const std::string& analysis) {
    auto response = read_analyze_response(R"({"game":"valorant","analysis":)" + analysis + "}");
    if (!response) {
        return "ANSWER " + response.error();
    }
    auto payload = read_analysis_payload(response->analysis);
    if (!payload) {
        return payload.error();
    }
    return payload->primary_error + "|" + payload->error_name + "|" + payload->block;
}

TEST(AnalysisRecords, AnalysisPayloadTexts) {
    const Case cases[] = {
        {R"({"primary_error":"p","error_name":"n","block":"b","extra":{"x":[1]}})", "p|n|b"},
        {R"(["p","n","b"])", "p|n|b"},
        // Inside the tree the last of duplicated keys wins.
        {R"({"block":1,"primary_error":"p","error_name":"n","block":"b"})", "p|n|b"},
        {"null", "invalid type: null, expected struct AnalysisPayload"},
        {"3", "invalid type: integer `3`, expected struct AnalysisPayload"},
        {"-3", "invalid type: integer `-3`, expected struct AnalysisPayload"},
        {"3.0", "invalid type: floating point `3.0`, expected struct AnalysisPayload"},
        {"1e300", "invalid type: floating point `1e+300`, expected struct AnalysisPayload"},
        {"false", "invalid type: boolean `false`, expected struct AnalysisPayload"},
        {R"("a\"\\\t\u0000")",
         R"(invalid type: string "a\"\\\t\0", expected struct AnalysisPayload)"},
        {R"({"primary_error":"p","error_name":"n","block":3})",
         "invalid type: integer `3`, expected a string"},
        // Members are visited in ascending key order, whatever order the answer had.
        {R"({"primary_error":1,"error_name":true,"block":null})",
         "invalid type: null, expected a string"},
        {R"({"primary_error":1,"error_name":true,"block":"b"})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"primary_error":1})", "invalid type: integer `1`, expected a string"},
        // Type errors before missing fields; missing fields in declaration order.
        {R"({"error_name":"n","block":[]})", "invalid type: sequence, expected a string"},
        {R"({"block":"b"})", "missing field `primary_error`"},
        {R"({"Block":"b","primary_error":"p","error_name":"n"})", "missing field `block`"},
        {"{}", "missing field `primary_error`"},
        {R"(["p","n"])", "invalid length 2, expected struct AnalysisPayload with 3 elements"},
        {"[]", "invalid length 0, expected struct AnalysisPayload with 3 elements"},
        {R"(["p","n","b","x"])", "invalid length 4, expected fewer elements in array"},
        {R"(["p",{},"b","x"])", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_outcome(c.analysis), c.expected) << c.analysis;
    }
}

TEST(AnalysisRecords, AnalyzeResponseReading) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"game":"g"})", "missing field `analysis`"},
        {R"({"analysis":{},"analysis":{},"game":"g"})", "duplicate field `analysis`"},
        {R"({"analysis":{}})", "missing field `game`"},
        {R"({"analysis":{},"game":"g","clip_url":7})",
         "invalid type: integer `7`, expected a string"},
        {R"([{},"g",null,null])",
         "invalid length 4, expected struct AnalyzeResponse with 5 elements"},
    };
    for (const auto& [body, error] : refused) {
        EXPECT_EQ(read_analyze_response(body).error(), error) << body;
    }
    auto in_array = read_analyze_response(R"([null,"g","p",null,"k"])");
    ASSERT_TRUE(in_array.has_value());
    EXPECT_TRUE(in_array->analysis.is_null());
    EXPECT_EQ(in_array->clip_path, "p");
    EXPECT_EQ(in_array->cache_key, "k");
}

TEST(AnalysisRecords, SaveAnalysisRequestBody) {
    auto response = read_analyze_response(
        R"({"cache_key":null,"game":"valorant","analysis":{"z":1,"block":"b","a":{"y":-2,"x":[1.50,1e2,18446744073709551615]},"error_name":"é\"\n","primary_error":"p"}})");
    ASSERT_TRUE(response.has_value());
    const std::optional<std::string> session = "7f0c";
    EXPECT_EQ(
        write_save_analysis_request({*response, session}),
        R"({"analysis":{"a":{"x":[1.5,100.0,18446744073709551615],"y":-2},"block":"b","error_name":"é\"\n","primary_error":"p","z":1},"game":"valorant","clip_path":null,"clip_url":null,"cache_key":null,"session_id":"7f0c"})");

    auto with_paths =
        read_analyze_response(R"({"analysis":null,"game":"g","clip_path":"c/p","clip_url":"u"})");
    ASSERT_TRUE(with_paths.has_value());
    const std::optional<std::string> none;
    EXPECT_EQ(
        write_save_analysis_request({*with_paths, none}),
        R"({"analysis":null,"game":"g","clip_path":"c/p","clip_url":"u","cache_key":null,"session_id":null})");
}

TEST(AnalysisRecords, ErrorBodies) {
    auto api = read_api_error_body(R"({"error":"e","code":null,"message":"m"})");
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api->code, std::nullopt);
    EXPECT_EQ(read_api_error_body(R"({"message":"m"})").error(), "missing field `error`");
    EXPECT_EQ(read_save_analysis_error_response(R"(["e"])").error(),
              "invalid length 1, expected struct SaveAnalysisErrorResponse with 2 elements");
    EXPECT_EQ(read_analyze_error_response(R"({"error":"e"})").error(), "missing field `code`");
    EXPECT_EQ(read_analyze_error_response(R"({"error":"e","code":null})").error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_analyze_error_response(R"(["e","C"])"), (AnalyzeErrorResponse{"e", "C"}));
}

TEST(AnalysisRecords, ClipReportEntryForms) {
    ClipReportEntry failed{"clip.mp4", std::nullopt, "no hay sesión de usuario"};
    EXPECT_EQ(json::to_json_text(write_clip_report_entry(failed)),
              R"({"clip_name":"clip.mp4","analysis":null,"error":"no hay sesión de usuario"})");

    ClipReportEntry done{"a \"b\".mp4", ClipAnalysis{"p", "n", "b", std::nullopt}, std::nullopt};
    EXPECT_EQ(
        json::to_json_text(write_clip_report_entry(done)),
        R"({"clip_name":"a \"b\".mp4","analysis":{"primary_error":"p","error_name":"n","block":"b","save_warning":null},"error":null})");

    done.analysis->save_warning = "RATE: lento";
    EXPECT_EQ(json::to_json_text(write_clip_analysis(*done.analysis)),
              R"({"primary_error":"p","error_name":"n","block":"b","save_warning":"RATE: lento"})");
}

}  // namespace
}  // namespace cq
