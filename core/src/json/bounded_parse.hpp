#pragma once

#include "json/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace cq::json {

// A peer's JSON text read into a Json value.
struct BoundedJson {
    Json value;
    // Some array or object lay deeper than kMaxJsonDepth. Such containers are not kept (null
    // stands in their place), so the caller can still read the top-level members, a call's id
    // for example, to answer with an error; the value must not be used otherwise.
    bool too_deep = false;
};

// Parses exactly one JSON value with only JSON white space around it, without recursion, holding
// at most kMaxJsonDepth levels of arrays and objects; fails only when the text is not JSON
// ("malformed JSON at byte {}"). Numbers keep the parser's kinds; of duplicated keys the last one
// wins.
std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text);

// The user text for a message nested too deep: "anidamiento de más de 128 niveles".
std::string nesting_limit_text();

}  // namespace cq::json
