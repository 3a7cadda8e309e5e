#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace cq::json {

// What reading one text may take at once: the text parser's working memory, counted as six
// times the text (its longest token at worst, held twice and grown by doubling), and the value
// built, counted from what is really allocated, with what releasing it takes. The caller's text
// itself is not counted.
inline constexpr std::size_t kBoundedJsonMemoryBound = std::size_t{160} << 20;

// A peer's JSON text read into a Json value.
struct BoundedJson {
    Json value;
    // Some array or object lay deeper than kMaxJsonDepth. Such containers are not kept (null
    // stands in their place), so the caller can still read the top-level members, a call's id
    // for example, to answer with an error; the value must not be used otherwise.
    bool too_deep = false;
    // The value would take more than kBoundedJsonMemoryBound beside the parser's share: nothing
    // of it is kept (the value is null) and what it took is released at once. The rest of the
    // text was still checked, except for a text whose parser share alone reaches the bound (a
    // sixth of it, about 26.7 MiB, or more): that one is refused unread, JSON or not.
    bool too_large = false;
    // The most the value took at once while it was built, counted as for the bound.
    std::size_t built_bytes = 0;
};

// Parses exactly one JSON value with only JSON white space around it, without recursion, holding
// at most kMaxJsonDepth levels of arrays and objects and at most kBoundedJsonMemoryBound of
// memory; fails only when the text is not JSON ("malformed JSON at byte {}", or "number out of
// range at byte {}" for a number beyond a double's range) and was read (see `too_large`). Numbers
// keep the parser's kinds; of duplicated keys the last one wins.
std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text);

// The same within `bound` (at most kBoundedJsonMemoryBound), counted the same way: what others
// hold leaves the text less.
std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text,
                                                           std::size_t bound);

// The user text for a message nested too deep: "anidamiento de más de 128 niveles".
std::string nesting_limit_text();

// The user text for a message over the memory bound: "ocupa más de 160 MiB en memoria".
std::string memory_limit_text();

}  // namespace cq::json
