#include "capture/answer_request_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cq {
namespace {

struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> id;
};

// An answer as OBS writes it, with `data` spliced in as its responseData.
std::string answer_with(const std::string& data, const std::string& id = "7") {
    return R"({"d":{"requestId":")" + id +
           R"(","requestStatus":{"code":100,"result":true},"requestType":"GetSourceScreenshot",)"
           R"("responseData":)" +
           data + R"(},"op":7})";
}

std::vector<Case> cases() {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string open_deep = std::string(100'000, '[');
    return {
        {"plain", answer_with("{}"), "7"},
        {"op first, spaces", " {\n \"op\" : 7 ,\t\"d\" : { \"requestId\" : \"12\" } } ", "12"},
        {"data nested far too deep", answer_with(deep), "7"},
        {"data not JSON", answer_with("[1,,2,tru]"), "7"},
        // Brackets are counted, not paired: the structure is followed while it can be.
        {"brackets that do not pair", answer_with("[1,2}"), "7"},
        {"data never closed", answer_with(open_deep), std::nullopt},
        {"texts holding brackets and quotes", answer_with(R"({"a":"]}\"{[","b":["}"]})", "31"),
         "31"},
        {"escaped id", R"({"op":7,"d":{"requestId":"\u0034\u0032"}})", "42"},
        {"id after the data", R"({"op":7,"d":{"responseData":[[{}]],"requestId":"5"}})", "5"},
        {"last id counts", R"({"op":7,"d":{"requestId":"1","requestId":"2"}})", "2"},
        {"a later d without an id", R"({"d":{"requestId":"1"},"d":{},"op":7})", std::nullopt},
        {"id inside a nested object only", R"({"op":7,"d":{"requestStatus":{"requestId":"9"}}})",
         std::nullopt},
        {"id at the top only", R"({"op":7,"requestId":"9","d":{}})", std::nullopt},
        {"an event", R"({"op":5,"d":{"requestId":"3","eventType":"X"}})", std::nullopt},
        {"op as text", R"({"op":"7","d":{"requestId":"3"}})", std::nullopt},
        {"op not an integer", R"({"op":7.5,"d":{"requestId":"3"}})", std::nullopt},
        {"op large", R"({"op":70,"d":{"requestId":"3"}})", std::nullopt},
        // With the id first, op's digits may end any piece: only what follows them decides.
        {"id before op", R"({"d":{"requestId":"3"},"op":7})", "3"},
        {"id before op, spaces", R"({"d":{"requestId":"3"},"op":7 })", "3"},
        {"id before a larger op", R"({"d":{"requestId":"3"},"op":70})", std::nullopt},
        {"id before a long op", R"({"d":{"requestId":"3"},"op":7000000000000000000000})",
         std::nullopt},
        {"id before a fractional op", R"({"d":{"requestId":"3"},"op":7.25})", std::nullopt},
        {"id before an op with an exponent", R"({"d":{"requestId":"3"},"op":7e0})", std::nullopt},
        {"id before op 7 of a larger number", R"({"d":{"requestId":"3"},"op":77})", std::nullopt},
        {"no op", R"({"d":{"requestId":"3"}})", std::nullopt},
        {"id a number", R"({"op":7,"d":{"requestId":3}})", std::nullopt},
        {"id too long", R"({"op":7,"d":{"requestId":")" + std::string(65, '1') + R"("}})",
         std::nullopt},
        {"id beyond ASCII", R"({"op":7,"d":{"requestId":"1\u00e9"}})", std::nullopt},
        {"id cut short", R"({"op":7,"d":{"requestId":"12)", std::nullopt},
        {"not an object", R"([{"op":7,"d":{"requestId":"3"}}])", std::nullopt},
        {"empty", "", std::nullopt},
    };
}

TEST(ScanAnswerRequestId, FindsTheIdOfAnswersWhateverFollowsIt) {
    for (const Case& c : cases()) {
        EXPECT_EQ(scan_answer_request_id(c.text), c.id) << c.what;
    }
}

// A message too large to hold is scanned as it is read, in pieces of whatever size the reads
// give: the outcome is the same, wherever the pieces break the text.
TEST(ScanAnswerRequestId, FindsTheSameIdInAMessageReadPieceByPiece) {
    for (const Case& c : cases()) {
        for (std::size_t piece : {1, 2, 3, 7, 64}) {
            AnswerRequestIdScan scan;
            for (std::size_t at = 0; at < c.text.size(); at += piece) {
                scan.feed(std::string_view(c.text).substr(at, piece));
            }
            EXPECT_EQ(scan.finish(), c.id) << c.what << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace cq
