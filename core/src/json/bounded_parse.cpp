#include "json/bounded_parse.hpp"

#include "json/json_node.hpp"
#include "json/object_members.hpp"
#include "json/text_parse_guard.hpp"

#include <fmt/format.h>

#include <vector>

namespace cq::json {
namespace {

// Builds the value from the parser's events with an explicit stack; containers past the depth
// limit are skipped whole while the parser still checks the rest of the text.
class BoundedBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
    bool string(string_t& value) { return place(Json(std::move(value))); }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() {
        if (!skipping()) {
            merge_duplicate_keys(open_.back()->get_ref<Json::object_t&>());
        }
        return close();
    }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        if (!skipping()) {
            pending_ = &append_member(open_.back()->get_ref<Json::object_t&>(), std::move(key));
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return fail(fmt::format("malformed JSON at byte {}", position == 0 ? 0 : position - 1));
    }

    BoundedJson take() { return BoundedJson{std::move(root_), too_deep_}; }
    const std::string& error() const { return error_; }

  private:
    bool skipping() const { return depth_ > kMaxJsonDepth; }

    bool fail(std::string text) {
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }

    // Where the next value goes: the root, the end of the open array, or the member whose key
    // came last. A slot stays valid until its container gets its next element, which happens
    // only after the slot's own value is complete.
    Json* slot() {
        if (open_.empty()) {
            return &root_;
        }
        Json* top = open_.back();
        if (top->is_array()) {
            top->push_back(nullptr);
            return &top->back();
        }
        return pending_;
    }

    bool place(Json&& value) {
        if (!skipping()) {
            *slot() = std::move(value);
        }
        return true;
    }

    bool open(Json&& empty) {
        ++depth_;
        if (depth_ == kMaxJsonDepth + 1) {
            too_deep_ = true;
            *slot() = nullptr;
        }
        if (!skipping()) {
            Json* node = slot();
            *node = std::move(empty);
            open_.push_back(node);
        }
        return true;
    }

    bool close() {
        if (!skipping()) {
            open_.pop_back();
        }
        --depth_;
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* pending_ = nullptr;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::string error_;
};

}  // namespace

std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text) {
    if (auto refusal = text_parser_refusal(text)) {
        return std::unexpected(std::move(*refusal));
    }
    BoundedBuilder builder;
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                    nlohmann::json::input_format_t::json, true, false);
    if (!ok || !builder.error().empty()) {
        return std::unexpected(builder.error().empty() ? std::string("malformed JSON")
                                                       : builder.error());
    }
    return builder.take();
}

std::string nesting_limit_text() {
    return fmt::format("anidamiento de más de {} niveles", kMaxJsonDepth);
}

}  // namespace cq::json
