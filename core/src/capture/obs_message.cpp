#include "capture/obs_message.hpp"

#include "json/capped_builder.hpp"
#include "json/text_parse_guard.hpp"

#include <malloc.h>
#include <simdjson.h>

#include <cstdint>
#include <vector>

namespace cq {

namespace dom = simdjson::dom;

namespace {

static_assert(kObsMessagePadding >= simdjson::SIMDJSON_PADDING);

// A parser grown past this by one large message is dropped afterwards, so one peak does not
// stay resident for the connection's life.
constexpr std::size_t kKeptCapacity = std::size_t{8} << 20;

// The parser counts a container's elements only up to this; past it the count is unknown.
constexpr std::size_t kSaturatedCount = 0xFFFFFF;

std::size_t size_hint(std::size_t counted) {
    return counted < kSaturatedCount ? counted : 0;
}

json::CappedBuilder new_builder() {
    return json::CappedBuilder(kObsMessageMaxDepth, kObsMessageValueCap);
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
std::optional<Json> build(dom::element root) {
    json::CappedBuilder out = new_builder();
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
            if (!out.key(std::string(f.member.key()))) {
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

std::optional<Json> build_streamed(std::string_view text) {
    if (json::text_parser_refusal(text)) {
        return std::nullopt;
    }
    json::CappedBuilder out = new_builder();
    StreamEvents events(out);
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &events,
                         Json::input_format_t::json, true, false)) {
        return std::nullopt;
    }
    return out.take();
}

}  // namespace

struct ObsMessageReader::Impl {
    Impl() { reset(); }
    void reset() {
        parser = std::make_unique<dom::parser>();
        // Allocating fixes the depth limit for every later parse, whatever its size. The
        // parser's own limit is one level more: it counts an innermost container only when it
        // is empty; the walk holds every container to kObsMessageMaxDepth.
        if (parser->allocate(64 * 1024, kObsMessageMaxDepth + 1) != simdjson::SUCCESS) {
            parser.reset();
        }
    }
    std::unique_ptr<dom::parser> parser;
};

ObsMessageReader::ObsMessageReader() : impl_(std::make_unique<Impl>()) {}
ObsMessageReader::~ObsMessageReader() = default;

std::optional<Json> ObsMessageReader::read(std::string_view padded_text) {
    std::optional<Json> out;
    if (padded_text.size() > kObsIndexedMessageMax) {
        out = build_streamed(padded_text);
        if (!out) {
            // What a refused value took lies freed in the allocator's pools, of whichever
            // thread read it; given back, the next large message starts from the usual size.
            malloc_trim(0);
        }
    } else {
        if (!impl_->parser) {
            impl_->reset();
            if (!impl_->parser) {
                return std::nullopt;
            }
        }
        bool number_refused = false;
        {
            dom::element root;
            auto err =
                impl_->parser->parse(padded_text.data(), padded_text.size(), false).get(root);
            if (err == simdjson::SUCCESS) {
                // The parse's memory is still held while the value is built.
                out = build(root);
            }
            number_refused = err == simdjson::NUMBER_ERROR;
        }
        if (impl_->parser->capacity() > kKeptCapacity) {
            impl_->reset();
        }
        // An integer beyond 64 bits: the text parser reads it as a floating-point number.
        if (number_refused) {
            out = build_streamed(padded_text);
        }
    }
    if (out && !out->is_object()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace cq
