/*
 * Holds the non-template readers and writers behind the record templates. Each read_value checks
 * the node's kind, then either stores the value in the field and returns nullopt, or returns a
 * failure text naming what was found and what was expected. Each write_value turns a field value
 * back into a Json, and to_json_text renders either kind of value as compact text.
 */
#include "json/record.hpp"

#include <limits>

#include <fmt/format.h>

namespace cq::json {
namespace detail {

std::string invalid_type(const JsonNode& node, std::string_view expected) {
    // For example, a number given where a string belongs yields "invalid type: " plus
    // describe_found's wording, then ", expected a string".
    return fmt::format("invalid type: {}, expected {}", describe_found(node), expected);
}

Error read_value(const JsonNode& node, std::string& out) {
    if (node.kind != JsonNode::Kind::String) {
        return invalid_type(node, "a string");
    }
    out = node.text;
    return std::nullopt;
}

Error read_value(const JsonNode& node, bool& out) {
    if (node.kind != JsonNode::Kind::Bool) {
        return invalid_type(node, "a boolean");
    }
    out = node.boolean;
    return std::nullopt;
}

Error read_value(const JsonNode& node, std::uint32_t& out) {
    if (node.kind == JsonNode::Kind::Unsigned) {
        // Values above 4294967295 are refused here, so the narrowing cast below never truncates.
        if (node.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
            return fmt::format("invalid value: integer `{}`, expected u32", node.unsigned_value);
        }
        out = static_cast<std::uint32_t>(node.unsigned_value);
        return std::nullopt;
    }
    // A Signed node is refused whatever its magnitude, with its signed value in the text, e.g.
    // "invalid value: integer `-1`, expected u32".
    if (node.kind == JsonNode::Kind::Signed) {
        return fmt::format("invalid value: integer `{}`, expected u32", node.signed_value);
    }
    return invalid_type(node, "u32");
}

// Never fails: any node kind, null included, is accepted as is.
Error read_value(const JsonNode& node, nlohmann::json& out) {
    out = node_to_sorted_tree(node);
    return std::nullopt;
}

Json write_value(const std::string& value) {
    return Json(value);
}
Json write_value(bool value) {
    return Json(value);
}
Json write_value(std::uint32_t value) {
    return Json(static_cast<std::uint64_t>(value));
}
Json write_value(const nlohmann::json& value) {
    return Json(value);
}

}  // namespace detail

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cq::json
