/*
 * Parses JSON text into a value under a memory bound and a depth limit, using nlohmann's SAX
 * interface. parse_json_bounded first refuses text the guard rejects, or text whose parser cost
 * alone reaches the bound. Otherwise it drives BoundedEvents, which passes each event to a
 * CappedBuilder given whatever the bound leaves. Too deep or too large is reported through the
 * result's flags; only a guard refusal, malformed text, an out-of-range number or binary data come
 * back as an error string.
 */
#include "json/bounded_parse.hpp"

#include "json/capped_builder.hpp"
#include "json/json_node.hpp"
#include "json/text_parse_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace cq::json {
namespace {

// Hands the parser's events to a capped builder. Containers past the depth limit are skipped
// whole (null in their place); once the value would go over the memory bound the builder and
// all it took go at once, and the parser only checks the rest of the text.
class BoundedEvents {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The builder gets the same depth limit. If out_ is empty later, the memory bound was hit.
    explicit BoundedEvents(std::size_t cap) : out_(std::in_place, kMaxJsonDepth, cap) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
    // Returns true even when not building, so the parser keeps reading and can still report
    // malformed text after the bound or the depth limit has been passed.
    bool string(string_t& value) {
        if (building()) {
            keep(out_->text(std::move(value)));
        }
        return true;
    }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        if (building()) {
            keep(out_->key(std::move(key)));
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) {
        // at is the zero-based offset of the last byte read: position 5 gives byte 4, and 0 stays
        // 0.
        const std::size_t at = position == 0 ? 0 : position - 1;
        // The parser's own text would quote the whole number.
        if (error.id == kNumberOverflow) {
            return fail(fmt::format("number out of range at byte {}", at));
        }
        return fail(fmt::format("malformed JSON at byte {}", at));
    }

    // too_large is read from the builder's absence. A value over the bound yields no value, only
    // the peak bytes reached.
    BoundedJson take() {
        BoundedJson out;
        out.too_deep = too_deep_;
        out.too_large = !out_.has_value();
        out.built_bytes = built_bytes_;
        if (out_) {
            out.value = out_->take();
        }
        return out;
    }
    const std::string& error() const { return error_; }

  private:
    // The parser's error id for a number beyond the range of a double.
    static constexpr int kNumberOverflow = 406;

    // Events are kept only while the builder exists and depth_ is at most kMaxJsonDepth. Deeper
    // events still move depth_ but reach no builder.
    bool building() const { return out_.has_value() && depth_ <= kMaxJsonDepth; }

    // A refusal of the builder can only be the memory bound: it never sees a container past
    // the depth limit.
    void keep(bool placed) {
        // The builder's peak is recorded after every event, including the refused one, so the
        // result reports how far it got before the reset.
        built_bytes_ = out_->peak();
        if (!placed) {
            out_.reset();
        }
    }

    bool fail(std::string text) {
        // Only the first message is kept.
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }

    bool place(Json&& value) {
        if (building()) {
            keep(out_->scalar(std::move(value)));
        }
        return true;
    }

    // depth_ rises even when not building, so the matching close() brings it back down. The
    // container that first crosses the limit becomes a null in its parent and sets too_deep_. Its
    // contents are skipped. With a limit of 2, [[[1]]] becomes [[null]].
    bool open(bool array) {
        const bool kept = building();
        ++depth_;
        if (!kept) {
            return true;
        }
        if (depth_ > kMaxJsonDepth) {
            too_deep_ = true;
            keep(out_->scalar(Json(nullptr)));
        } else {
            keep(array ? out_->open_array(0) : out_->open_object(0));
        }
        return true;
    }

    // kept is read before the decrement, so closing the container that was replaced by null never
    // reaches the builder, which never opened it.
    bool close() {
        const bool kept = building();
        --depth_;
        if (kept) {
            keep(out_->close());
        }
        return true;
    }

    std::optional<CappedBuilder> out_;
    std::size_t depth_ = 0;
    std::size_t built_bytes_ = 0;
    bool too_deep_ = false;
    std::string error_;
};

}  // namespace

std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text) {
    return parse_json_bounded(text, kBoundedJsonMemoryBound);
}

std::expected<BoundedJson, std::string> parse_json_bounded(std::string_view text,
                                                           std::size_t bound) {
    if (auto refusal = text_parser_refusal(text)) {
        return std::unexpected(std::move(*refusal));
    }
    // A caller's bound can only tighten the default, never raise it.
    bound = std::min(bound, kBoundedJsonMemoryBound);
    // The parser's own cost is charged first, at a fixed rate per byte of text, and the builder
    // gets only what remains. Text whose parser cost reaches the bound is reported as too large
    // without being parsed.
    const std::size_t parser_bytes = kTextParserBytesPerTextByte * text.size();
    if (parser_bytes >= bound) {
        BoundedJson refused;
        refused.too_large = true;
        return refused;
    }
    BoundedEvents events(bound - parser_bytes);
    // JSON input in strict mode, so the whole text must be a single value, with comments not
    // ignored.
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &events,
                                    nlohmann::json::input_format_t::json, true, false);
    // Either sign of failure counts. If the parser stopped without a message of its own, a generic
    // text is returned.
    if (!ok || !events.error().empty()) {
        return std::unexpected(events.error().empty() ? std::string("malformed JSON")
                                                      : events.error());
    }
    return events.take();
}

std::string nesting_limit_text() {
    return fmt::format("anidamiento de más de {} niveles", kMaxJsonDepth);
}

std::string memory_limit_text() {
    // The >> 20 shift turns bytes into whole MiB, rounding down.
    return fmt::format("ocupa más de {} MiB en memoria", kBoundedJsonMemoryBound >> 20);
}

}  // namespace cq::json
