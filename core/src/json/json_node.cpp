/*
 * Reads JSON text into JsonNode trees that keep every member, converts already parsed nlohmann
 * values into the same shape, and turns trees back into key-sorted values or into short
 * descriptions for failure texts. parse_json_text first asks text_parser_refusal about the text,
 * then drives nlohmann's SAX parser with a TreeBuilder. The builder places each event's value
 * through a stack of pointers to the open containers and charges what it allocates to a MemoryCap
 * of kMaxJsonDocumentBytes. The first failure the builder records is the one reported;
 * node_from_json walks a value recursively with the same depth limit but no memory count.
 */
#include "json/json_node.hpp"

#include "json/memory_cap.hpp"
#include "json/text_parse_guard.hpp"

#include <fmt/format.h>

namespace cq::json {
namespace {

// Builds a JsonNode tree from the parser's events, keeping every member.
class TreeBuilder {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return place(JsonNode{}); }

    bool boolean(bool value) {
        JsonNode node;
        node.kind = JsonNode::Kind::Bool;
        node.boolean = value;
        return place(std::move(node));
    }

    // The SAX parser sends negative integers here; non-negative ones arrive through
    // number_unsigned.
    bool number_integer(number_integer_t value) {
        JsonNode node;
        if (value == 0) {
            // Only "-0" arrives here as zero: it is a negative zero, not a count.
            node.kind = JsonNode::Kind::Float;
            node.float_value = -0.0;
        } else {
            node.kind = JsonNode::Kind::Signed;
            node.signed_value = value;
        }
        return place(std::move(node));
    }

    bool number_unsigned(number_unsigned_t value) {
        JsonNode node;
        node.kind = JsonNode::Kind::Unsigned;
        node.unsigned_value = value;
        return place(std::move(node));
    }

    // The number's source text is ignored; only the double is kept.
    bool number_float(number_float_t value, const string_t&) {
        JsonNode node;
        node.kind = JsonNode::Kind::Float;
        node.float_value = value;
        return place(std::move(node));
    }

    // Counted by the string's capacity before it is moved into the node, so a text that fits the
    // short-text buffer costs nothing beyond its node.
    bool string(string_t& value) {
        if (!cap_.take(text_heap_bytes(value))) {
            return over_cap();
        }
        JsonNode node;
        node.kind = JsonNode::Kind::String;
        node.text = std::move(value);
        return place(std::move(node));
    }

    // JSON text has no binary values, but the SAX interface needs this handler; returning false
    // stops the parse.
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    // The size argument is unused; storage grows one element at a time through room_for_one.
    bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }

    bool key(string_t& key) {
        JsonNode* object = stack_.back();
        if (!room_for_one(object->members) || !cap_.take(text_heap_bytes(key))) {
            return over_cap();
        }
        // pending_ points into this object's members and stays valid because the object gets no
        // further member until this one's value is placed or its container is closed.
        object->members.push_back(JsonMember{std::move(key), JsonNode{}});
        pending_ = &object->members.back().value;
        return true;
    }

    // Members with repeated keys stay separate; nothing is merged when an object closes.
    bool end_object() {
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }

    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The position counts the offending byte itself, so one less gives its zero-based offset;
        // a zero position is kept as zero so the subtraction cannot wrap.
        return fail(fmt::format("malformed JSON at byte {}", position == 0 ? 0 : position - 1));
    }

    JsonNode take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string text) {
        // Only the first failure is kept, so a later false return cannot overwrite the cause that
        // stopped the parse.
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }

    bool over_cap() {
        return fail(
            fmt::format("document takes more than {} MiB in memory", kMaxJsonDocumentBytes >> 20));
    }

    // Makes room for one more element, counting the new storage before it is taken (the old one
    // is still held while the elements move) and giving the old one back after.
    template <class Vector>
    bool room_for_one(Vector& v) {
        if (v.size() < v.capacity()) {
            return true;
        }
        const std::size_t old_capacity = v.capacity();
        const std::size_t new_capacity = grown_capacity(old_capacity);
        // Counts element size times capacity, not allocator blocks. A full vector of 4 nodes takes
        // room for 8, and the 4 are given back after reserve, so for a moment 12 are counted.
        if (!cap_.take(new_capacity * sizeof(typename Vector::value_type))) {
            return false;
        }
        v.reserve(new_capacity);
        cap_.give_back(old_capacity * sizeof(typename Vector::value_type));
        return true;
    }

    // Where the next value goes: the root, the open array, or the member whose key came last;
    // nothing when the array has no room left under the cap.
    JsonNode* slot() {
        if (stack_.empty()) {
            // The first value of the text, scalar or container, is written to root_.
            return &root_;
        }
        JsonNode* top = stack_.back();
        if (top->kind == JsonNode::Kind::Array) {
            if (!room_for_one(top->items)) {
                return nullptr;
            }
            top->items.emplace_back();
            return &top->items.back();
        }
        return pending_;
    }

    bool place(JsonNode&& node) {
        JsonNode* target = slot();
        if (target == nullptr) {
            return over_cap();
        }
        *target = std::move(node);
        return true;
    }

    bool open(JsonNode::Kind kind) {
        // Root is depth 0, so 128 nested containers are accepted and the 129th opening is refused.
        if (stack_.size() >= kMaxJsonDepth) {
            return fail("recursion limit exceeded");
        }
        JsonNode* node = slot();
        if (node == nullptr) {
            return over_cap();
        }
        // The slot already holds a default Null node, so setting the kind makes it an empty
        // container.
        node->kind = kind;
        stack_.push_back(node);
        return true;
    }

    JsonNode root_;
    // Pointers into parent vectors stay valid because a parent gets no new element while one of
    // its children is still open.
    std::vector<JsonNode*> stack_;
    JsonNode* pending_ = nullptr;
    MemoryCap cap_{kMaxJsonDocumentBytes};
    std::string error_;
};

// Recursive counterpart of TreeBuilder for values already in memory; no memory cap applies here,
// only the depth limit.
template <class BasicJson>
std::expected<JsonNode, std::string> convert(const BasicJson& value, std::size_t depth) {
    JsonNode node;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            node.kind = JsonNode::Kind::Bool;
            node.boolean = value.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = JsonNode::Kind::Unsigned;
            node.unsigned_value = value.template get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto number = value.template get<std::int64_t>();
            // Non-negative values become Unsigned, matching the kind the text parser gives such
            // numbers.
            if (number >= 0) {
                node.kind = JsonNode::Kind::Unsigned;
                node.unsigned_value = static_cast<std::uint64_t>(number);
            } else {
                node.kind = JsonNode::Kind::Signed;
                node.signed_value = number;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            node.kind = JsonNode::Kind::Float;
            node.float_value = value.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            node.kind = JsonNode::Kind::String;
            node.text = value.template get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::binary:
            return std::unexpected(std::string("unexpected binary value"));
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            if (depth >= kMaxJsonDepth) {
                return std::unexpected(std::string("recursion limit exceeded"));
            }
            if (value.is_array()) {
                node.kind = JsonNode::Kind::Array;
                node.items.reserve(value.size());
                for (const auto& item : value) {
                    auto converted = convert(item, depth + 1);
                    if (!converted) {
                        return converted;
                    }
                    node.items.push_back(std::move(*converted));
                }
            } else {
                node.kind = JsonNode::Kind::Object;
                node.members.reserve(value.size());
                // Members come in the value's own order: insertion order for Json, key order for
                // nlohmann::json.
                for (const auto& [key, item] : value.items()) {
                    auto converted = convert(item, depth + 1);
                    if (!converted) {
                        return converted;
                    }
                    node.members.push_back(JsonMember{key, std::move(*converted)});
                }
            }
            break;
    }
    return node;
}

// Debug-style quoting of a text: backslash before quote and backslash, escapes for controls.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::expected<JsonNode, std::string> parse_json_text(std::string_view text) {
    // A refusal from text_parser_refusal is returned as is, before any parsing.
    if (auto refusal = text_parser_refusal(text)) {
        return std::unexpected(std::move(*refusal));
    }
    TreeBuilder builder;
    // Strict mode refuses anything but white space after the value; the last argument keeps
    // comments as errors.
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    // Either a false result or a recorded error means failure; a false result without recorded
    // text gets the generic message.
    if (!ok || !builder.error().empty()) {
        return std::unexpected(builder.error().empty() ? std::string("malformed JSON")
                                                       : builder.error());
    }
    return builder.take_root();
}

std::expected<JsonNode, std::string> node_from_json(const Json& value) {
    return convert(value, 0);
}

std::expected<JsonNode, std::string> node_from_json(const nlohmann::json& value) {
    return convert(value, 0);
}

// nlohmann::json keeps object keys sorted, and subscript assignment replaces an earlier value, so
// the last of repeated keys wins.
nlohmann::json node_to_sorted_tree(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::Null:
            return nullptr;
        case JsonNode::Kind::Bool:
            return node.boolean;
        case JsonNode::Kind::Unsigned:
            return node.unsigned_value;
        case JsonNode::Kind::Signed:
            return node.signed_value;
        case JsonNode::Kind::Float:
            return node.float_value;
        case JsonNode::Kind::String:
            return node.text;
        case JsonNode::Kind::Array: {
            auto array = nlohmann::json::array();
            for (const auto& item : node.items) {
                array.push_back(node_to_sorted_tree(item));
            }
            return array;
        }
        case JsonNode::Kind::Object: {
            auto object = nlohmann::json::object();
            for (const auto& member : node.members) {
                object[member.key] = node_to_sorted_tree(member.value);
            }
            return object;
        }
    }
    return nullptr;
}

std::string float_text(double value) {
    // nlohmann's dump writes the shortest round-trip form and appends ".0" to integral values, so
    // 3.0 gives "3.0".
    return nlohmann::json(value).dump();
}

std::string describe_found(const JsonNode& node) {
    switch (node.kind) {
        case JsonNode::Kind::Null:
            return "null";
        case JsonNode::Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case JsonNode::Kind::Unsigned:
            return fmt::format("integer `{}`", node.unsigned_value);
        case JsonNode::Kind::Signed:
            return fmt::format("integer `{}`", node.signed_value);
        case JsonNode::Kind::Float:
            return fmt::format("floating point `{}`", float_text(node.float_value));
        case JsonNode::Kind::String:
            return "string " + debug_quoted(node.text);
        case JsonNode::Kind::Array:
            return "sequence";
        case JsonNode::Kind::Object:
            return "map";
    }
    // Reached only for a kind value outside the enum's listed ones.
    return "null";
}

}  // namespace cq::json
