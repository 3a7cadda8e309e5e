#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace cq::json {

struct JsonMember;

// A parsed JSON document that keeps every object member, duplicates included, in document order,
// so record readers can refuse a key given twice. Numbers keep the kind the text gave them.
struct JsonNode {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string text;
    std::vector<JsonNode> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    JsonNode value;
};

// Nesting of arrays and objects beyond this depth makes a document unreadable.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What one parsed document may take in memory (counted while it is built); a document that would
// take more is unreadable. Records are small; this leaves room for any answer of a few MiB.
inline constexpr std::size_t kMaxJsonDocumentBytes = std::size_t{64} << 20;

// Parses exactly one JSON value with only JSON white space around it. A leading byte-order mark,
// invalid UTF-8, nesting deeper than kMaxJsonDepth and a tree over kMaxJsonDocumentBytes are
// refused.
std::expected<JsonNode, std::string> parse_json_text(std::string_view text);

// The same tree shape from an already parsed value (objects keep that value's member order).
std::expected<JsonNode, std::string> node_from_json(const Json& value);
std::expected<JsonNode, std::string> node_from_json(const nlohmann::json& value);

// A key-sorted tree; of duplicated keys the last one wins.
nlohmann::json node_to_sorted_tree(const JsonNode& node);

// The reader's description of a value in its failure texts: "null", "boolean `true`",
// "integer `3`", "floating point `3.0`", "string \"a\"", "sequence", "map".
std::string describe_found(const JsonNode& node);

// The shortest text that reads back to the same double, always with a decimal point or exponent.
std::string float_text(double value);

}  // namespace cq::json
