#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <string>

namespace cq::json {

// Builders of a peer's objects append members without looking their keys up (a lookup in an
// ordered object is linear, so looking up every key would be quadratic) and merge the
// duplicates once the object is complete.

// Storage for `capacity` members. The values are moved, never copied (the vector's own growth
// would copy them, nested values included, because the keys are const); keys are copied.
void reserve_members(Json::object_t& members, std::size_t capacity);

// Appends a member, growing the storage as reserve_members does; its value starts as null.
Json& append_member(Json::object_t& members, std::string key);

// Members given twice under one key become one, in the first one's place with the last one's
// value, as assigning them one by one would leave them. O(n log n) key comparisons for n
// members, whatever the keys; answers how many it made.
std::size_t merge_duplicate_keys(Json::object_t& members);

// The blocks of scratch memory merge_duplicate_keys takes for `count` members besides the copies
// of their long keys, for callers that count what they build.
std::size_t merge_scratch_bytes(std::size_t count);

}  // namespace cq::json
