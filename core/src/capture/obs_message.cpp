#include "capture/obs_message.hpp"

#include "json/capped_builder.hpp"
#include "json/memory_cap.hpp"
#include "json/text_parse_guard.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cq {

namespace dom = simdjson::dom;

namespace {

static_assert(kObsMessagePadding >= simdjson::SIMDJSON_PADDING);

// A parser grown past this by one large message is dropped afterwards, so one peak does not
// stay resident for the connection's life; a screenshot answer (about 1.4 MB) keeps its own.
constexpr std::size_t kKeptCapacity = std::size_t{3} << 20;

// What a parser of this capacity has allocated, as it allocates it: the index of the text's
// structure, the tape of its values, the buffer of its unescaped texts and the depth stacks.
std::size_t index_bytes(std::size_t capacity) {
    constexpr std::size_t kDepth = kObsMessageMaxDepth + 1;
    constexpr std::size_t kObjects = std::size_t{4} << 10;
    auto rounded = [](std::size_t n) { return (n + 63) / 64 * 64; };
    return json::heap_block_bytes(sizeof(std::uint64_t) * rounded(capacity + 3)) +
           json::heap_block_bytes(rounded(5 * capacity / 3 + simdjson::SIMDJSON_PADDING)) +
           json::heap_block_bytes(sizeof(std::uint32_t) * (rounded(capacity) + 2 + 7)) +
           json::heap_block_bytes(2 * sizeof(std::uint32_t) * kDepth) +
           json::heap_block_bytes(kDepth) + kObjects;
}

// The parser counts a container's elements only up to this; past it the count is unknown.
constexpr std::size_t kSaturatedCount = 0xFFFFFF;

std::size_t size_hint(std::size_t counted) {
    return counted < kSaturatedCount ? counted : 0;
}

// A builder for what is left of the bound once `fixed` bytes are held; nothing when none is.
std::optional<json::CappedBuilder> new_builder(std::size_t fixed) {
    if (fixed >= kObsMessageMemoryBound) {
        return std::nullopt;
    }
    return std::optional<json::CappedBuilder>(std::in_place, kObsMessageMaxDepth,
                                              kObsMessageMemoryBound - fixed);
}

// Non-negative integers are unsigned, as a text parse gives them.
Json integer(std::int64_t v) {
    return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
}

// One open container of the walk over the parsed index and how far it has been read.
struct Frame {
    bool is_object = false;
    dom::array::iterator item;
    dom::array::iterator items_end;
    dom::object::iterator member;
    dom::object::iterator members_end;
};

// Hands one element to the builder: scalars at once, containers opened for the walk.
bool emit(dom::element e, json::CappedBuilder& out, std::vector<Frame>& stack) {
    switch (e.type()) {
        case dom::element_type::ARRAY: {
            dom::array a = e.get_array().value_unsafe();
            if (!out.open_array(size_hint(a.size()))) {
                return false;
            }
            Frame f;
            f.item = a.begin();
            f.items_end = a.end();
            stack.push_back(f);
            return true;
        }
        case dom::element_type::OBJECT: {
            dom::object o = e.get_object().value_unsafe();
            if (!out.open_object(size_hint(o.size()))) {
                return false;
            }
            Frame f;
            f.is_object = true;
            f.member = o.begin();
            f.members_end = o.end();
            stack.push_back(f);
            return true;
        }
        case dom::element_type::STRING:
            return out.text(e.get_string().value_unsafe());
        case dom::element_type::INT64:
            return out.scalar(integer(e.get_int64().value_unsafe()));
        case dom::element_type::UINT64:
            return out.scalar(Json(e.get_uint64().value_unsafe()));
        case dom::element_type::DOUBLE:
            return out.scalar(Json(e.get_double().value_unsafe()));
        case dom::element_type::BOOL:
            return out.scalar(Json(e.get_bool().value_unsafe()));
        case dom::element_type::NULL_VALUE:
            return out.scalar(Json(nullptr));
    }
    return false;
}

// Builds the value of a parsed message with an explicit stack (the nesting is the peer's
// choice).
std::optional<Json> build(dom::element root, json::CappedBuilder& out) {
    std::vector<Frame> stack;
    if (!emit(root, out, stack)) {
        return std::nullopt;
    }
    while (!stack.empty()) {
        // A reference into `stack` would not survive the push a container makes.
        Frame& f = stack.back();
        dom::element child;
        if (f.is_object) {
            if (f.member == f.members_end) {
                stack.pop_back();
                if (!out.close()) {
                    return std::nullopt;
                }
                continue;
            }
            if (!out.key(f.member.key())) {
                return std::nullopt;
            }
            child = f.member.value();
            ++f.member;
        } else {
            if (f.item == f.items_end) {
                stack.pop_back();
                if (!out.close()) {
                    return std::nullopt;
                }
                continue;
            }
            child = *f.item;
            ++f.item;
        }
        if (!emit(child, out, stack)) {
            return std::nullopt;
        }
    }
    return out.take();
}

// The streaming road: the text parser's events go straight to the builder.
class StreamEvents {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StreamEvents(json::CappedBuilder& out) : out_(out) {}

    bool null() { return out_.scalar(Json(nullptr)); }
    bool boolean(bool value) { return out_.scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return out_.scalar(integer(value)); }
    bool number_unsigned(number_unsigned_t value) { return out_.scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return out_.scalar(Json(value)); }
    bool string(string_t& value) { return out_.text(std::move(value)); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return out_.open_object(0); }
    bool key(string_t& key) { return out_.key(std::move(key)); }
    bool end_object() { return out_.close(); }
    bool start_array(std::size_t) { return out_.open_array(0); }
    bool end_array() { return out_.close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    json::CappedBuilder& out_;
};

// `held`: what stays allocated besides the stream parser while it reads; `used` gets the most
// taken at once, `value_bytes` what the value built may hold.
std::optional<Json> build_streamed(std::string_view text, std::size_t held, std::size_t& used,
                                   std::size_t& value_bytes) {
    const std::size_t fixed = held + json::kTextParserBytesPerTextByte * text.size();
    used = held;
    if (json::text_parser_refusal(text)) {
        return std::nullopt;
    }
    auto out = new_builder(fixed);
    if (!out) {
        return std::nullopt;
    }
    used = fixed;
    StreamEvents events(*out);
    const bool read = Json::sax_parse(text.data(), text.data() + text.size(), &events,
                                      Json::input_format_t::json, true, false);
    used = fixed + out->peak();
    if (!read) {
        return std::nullopt;
    }
    value_bytes = out->peak();
    return out->take();
}

}  // namespace

struct ObsMessageReader::Impl {
    Impl() { reset(kInitialCapacity); }

    static constexpr std::size_t kInitialCapacity = 64 * 1024;

    // A parser for texts up to `capacity`. The old one goes first: both at once would count
    // twice.
    void reset(std::size_t capacity) {
        parser.reset();
        parser = std::make_unique<dom::parser>();
        // Allocating fixes the depth limit for every later parse, whatever its size. The
        // parser's own limit is one level more: it counts an innermost container only when it
        // is empty; the walk holds every container to kObsMessageMaxDepth.
        if (parser->allocate(capacity, kObsMessageMaxDepth + 1) != simdjson::SUCCESS) {
            parser.reset();
        }
    }

    std::size_t parser_bytes() const { return parser ? index_bytes(parser->capacity()) : 0; }

    std::optional<Json> read_indexed(std::string_view text, std::size_t held) {
        if (!parser || parser->capacity() < text.size()) {
            reset(std::max(text.size(), kInitialCapacity));
            if (!parser) {
                return std::nullopt;
            }
        }
        const std::size_t fixed = held + parser_bytes();
        last_read = fixed;
        auto out = new_builder(fixed);
        if (!out) {
            return std::nullopt;
        }
        dom::element root;
        auto err = parser->parse(text.data(), text.size(), false).get(root);
        if (err == simdjson::SUCCESS) {
            // The parse's memory is still held while the value is built.
            auto value = build(root, *out);
            last_read = fixed + out->peak();
            last_value = value ? out->peak() : 0;
            return value;
        }
        // An integer beyond 64 bits: the text parser reads it as a floating-point number.
        if (err == simdjson::NUMBER_ERROR) {
            shed();
            std::size_t used = 0;
            auto value = build_streamed(text, held + parser_bytes(), used, last_value);
            last_read = std::max(last_read, used);
            return value;
        }
        return std::nullopt;
    }

    // Drops a parser grown by a large message.
    void shed() {
        if (parser && parser->capacity() > kKeptCapacity) {
            reset(kInitialCapacity);
        }
    }

    std::unique_ptr<dom::parser> parser;
    std::size_t last_read = 0;
    std::size_t last_value = 0;
};

ObsMessageReader::ObsMessageReader() : impl_(std::make_unique<Impl>()) {}
ObsMessageReader::~ObsMessageReader() = default;

std::optional<Json> ObsMessageReader::read(std::string_view padded_text, std::size_t held_bytes) {
    std::optional<Json> out;
    impl_->last_read = held_bytes;
    impl_->last_value = 0;
    // A kept parser that leaves the message no room at all goes first.
    if (held_bytes + impl_->parser_bytes() >= kObsMessageMemoryBound && impl_->parser &&
        impl_->parser->capacity() > Impl::kInitialCapacity) {
        impl_->reset(Impl::kInitialCapacity);
    }
    if (padded_text.size() > kObsIndexedMessageMax) {
        out = build_streamed(padded_text, held_bytes + impl_->parser_bytes(), impl_->last_read,
                             impl_->last_value);
    } else {
        out = impl_->read_indexed(padded_text, held_bytes);
        impl_->shed();
    }
    if (out && !out->is_object()) {
        impl_->last_value = 0;
        return std::nullopt;
    }
    return out;
}

std::size_t ObsMessageReader::last_read_bytes() const {
    return impl_->last_read;
}

std::size_t ObsMessageReader::last_value_bytes() const {
    return impl_->last_value;
}

std::size_t ObsMessageReader::kept_bytes() const {
    return impl_->parser_bytes();
}

}  // namespace cq
