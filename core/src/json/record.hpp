#pragma once

// Strict JSON records: declare a struct's fields once, then read it from text or from a parsed
// value and write it compactly.
//
//   struct Profile { std::optional<std::string> email; std::string plan; std::uint32_t limit; };
//   constexpr auto json_record(json::Tag<Profile>) {
//       return json::record("Profile", json::field("email", &Profile::email),
//                           json::field("plan", &Profile::plan),
//                           json::field("daily_limit", &Profile::limit));
//   }
//   auto profile = json::read_json_text<Profile>(body);   // expected<Profile, std::string>
//   Json value = json::write_json(*profile);              // keys in declaration order
//
// Field types: std::string (required text), bool, std::uint32_t (count), nlohmann::json (any
// value, null included), a declared record, std::vector<T> of any of these, and std::optional<T>
// (missing or null = absent; written as null).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "json/json_node.hpp"

namespace cq::json {

template <class T>
struct Tag {};

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member};
}

template <class Owner, class... Fields>
struct RecordShape {
    std::string_view name;
    std::tuple<Fields...> fields;
    static constexpr std::size_t size = sizeof...(Fields);
};

template <class Owner, class... Members>
constexpr auto record(std::string_view name, Field<Owner, Members>... fields) {
    return RecordShape<Owner, Field<Owner, Members>...>{name, {fields...}};
}

// A type with a `json_record(json::Tag<T>)` declaration found by argument-dependent lookup.
template <class T>
concept Record = requires {
    json_record(Tag<T>{});
};

// Whether a record may also be given as an array of its field values.
enum class Form { ObjectOrArray, ObjectOnly };

template <Record R>
std::string expectation_text() {
    return "struct " + std::string(json_record(Tag<R>{}).name);
}

template <Record R>
std::string array_expectation_text() {
    constexpr std::size_t n = decltype(json_record(Tag<R>{}))::size;
    return expectation_text<R>() + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
}

namespace detail {

// nullopt when the value was read; else the reader's failure text.
using Error = std::optional<std::string>;

std::string invalid_type(const JsonNode& node, std::string_view expected);

Error read_value(const JsonNode& node, std::string& out);
Error read_value(const JsonNode& node, bool& out);
Error read_value(const JsonNode& node, std::uint32_t& out);
Error read_value(const JsonNode& node, nlohmann::json& out);

template <class T>
Error read_value(const JsonNode& node, std::optional<T>& out);
template <class T>
Error read_value(const JsonNode& node, std::vector<T>& out);
template <Record R>
Error read_value(const JsonNode& node, R& out);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
Error read_value(const JsonNode& node, std::optional<T>& out) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto error = read_value(node, value)) {
        return error;
    }
    out = std::move(value);
    return std::nullopt;
}

template <class T>
Error read_value(const JsonNode& node, std::vector<T>& out) {
    if (node.kind != JsonNode::Kind::Array) {
        return invalid_type(node, "a sequence");
    }
    std::vector<T> values;
    values.reserve(node.items.size());
    for (const auto& item : node.items) {
        T value{};
        if (auto error = read_value(item, value)) {
            return error;
        }
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return std::nullopt;
}

template <Record R>
Error read_record(const JsonNode& node, R& out, Form form) {
    constexpr auto shape = json_record(Tag<R>{});
    constexpr std::size_t count = decltype(shape)::size;

    if (node.kind == JsonNode::Kind::Object) {
        std::array<bool, count> seen{};
        for (const auto& member : node.members) {
            Error error;
            // The first field with this key takes the value; unknown keys are skipped.
            auto visit = [&](const auto& field, bool& was_seen) {
                if (member.key != field.key) {
                    return false;
                }
                if (was_seen) {
                    error = "duplicate field `" + member.key + "`";
                } else {
                    was_seen = true;
                    error = read_value(member.value, out.*(field.member));
                }
                return true;
            };
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (visit(std::get<I>(shape.fields), seen[I]) || ...);
            }
            (std::make_index_sequence<count>{});
            if (error) {
                return error;
            }
        }
        Error missing;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto check = [&](const auto& field, bool was_seen) {
                using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
                if (was_seen || missing) {
                    return;
                }
                if constexpr (is_optional<Member>) {
                    (out.*(field.member)).reset();
                } else {
                    missing = "missing field `" + std::string(field.key) + "`";
                }
            };
            (check(std::get<I>(shape.fields), seen[I]), ...);
        }
        (std::make_index_sequence<count>{});
        return missing;
    }

    if (node.kind == JsonNode::Kind::Array && form == Form::ObjectOrArray) {
        Error error;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto take = [&](const auto& field, std::size_t index) {
                if (error) {
                    return;
                }
                if (index >= node.items.size()) {
                    error = "invalid length " + std::to_string(node.items.size()) + ", expected " +
                            array_expectation_text<R>();
                    return;
                }
                error = read_value(node.items[index], out.*(field.member));
            };
            (take(std::get<I>(shape.fields), I), ...);
        }
        (std::make_index_sequence<count>{});
        if (!error && node.items.size() > count) {
            error = "invalid length " + std::to_string(node.items.size()) +
                    ", expected fewer elements in array";
        }
        return error;
    }

    return invalid_type(node, expectation_text<R>());
}

template <Record R>
Error read_value(const JsonNode& node, R& out) {
    return read_record(node, out, Form::ObjectOrArray);
}

Json write_value(const std::string& value);
Json write_value(bool value);
Json write_value(std::uint32_t value);
Json write_value(const nlohmann::json& value);

template <class T>
Json write_value(const std::optional<T>& value);
template <class T>
Json write_value(const std::vector<T>& values);
template <Record R>
Json write_value(const R& value);

template <class T>
Json write_value(const std::optional<T>& value) {
    return value ? write_value(*value) : Json(nullptr);
}

template <class T>
Json write_value(const std::vector<T>& values) {
    Json array = Json::array();
    for (const auto& value : values) {
        array.push_back(write_value(value));
    }
    return array;
}

template <Record R>
Json write_value(const R& value) {
    constexpr auto shape = json_record(Tag<R>{});
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) {
            (object.emplace(std::string(field.key), write_value(value.*(field.member))), ...);
        },
        shape.fields);
    return object;
}

}  // namespace detail

// Reads a record from a parsed document. Never gives a partly filled record.
template <Record R>
std::expected<R, std::string> read_json_node(const JsonNode& node,
                                             Form form = Form::ObjectOrArray) {
    R out{};
    if (auto error = detail::read_record(node, out, form)) {
        return std::unexpected(std::move(*error));
    }
    return out;
}

// Reads a record from the whole text of a document (exactly one JSON value).
template <Record R>
std::expected<R, std::string> read_json_text(std::string_view text,
                                             Form form = Form::ObjectOrArray) {
    auto node = parse_json_text(text);
    if (!node) {
        return std::unexpected(std::move(node.error()));
    }
    return read_json_node<R>(*node, form);
}

// Reads a record from an already parsed value; members are visited in that value's order.
template <Record R>
std::expected<R, std::string> read_json_value(const Json& value, Form form = Form::ObjectOrArray) {
    auto node = node_from_json(value);
    if (!node) {
        return std::unexpected(std::move(node.error()));
    }
    return read_json_node<R>(*node, form);
}

template <Record R>
std::expected<R, std::string> read_json_value(const nlohmann::json& value,
                                              Form form = Form::ObjectOrArray) {
    auto node = node_from_json(value);
    if (!node) {
        return std::unexpected(std::move(node.error()));
    }
    return read_json_node<R>(*node, form);
}

// Reads one value of a field type (std::string, bool, std::uint32_t, a record, std::optional or
// std::vector of these) from a parsed value, by the same rules as a record's field.
template <class T>
std::expected<T, std::string> read_json_as(const Json& value) {
    auto node = node_from_json(value);
    if (!node) {
        return std::unexpected(std::move(node.error()));
    }
    T out{};
    if (auto error = detail::read_value(*node, out)) {
        return std::unexpected(std::move(*error));
    }
    return out;
}

// The record as a JSON object: keys in declaration order, absent optionals as null.
template <Record R>
Json write_json(const R& value) {
    return detail::write_value(value);
}

// Compact text: no white space between tokens; only '"', '\\' and control characters escaped;
// other characters as UTF-8 (invalid UTF-8 becomes U+FFFD rather than failing).
std::string to_json_text(const Json& value);
std::string to_json_text(const nlohmann::json& value);

template <Record R>
std::string write_json_text(const R& value) {
    return to_json_text(write_json(value));
}

}  // namespace cq::json
