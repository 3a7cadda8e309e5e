#include "capture/obs_message.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <vector>

namespace cq {

namespace dom = simdjson::dom;

namespace {

static_assert(kObsMessagePadding >= simdjson::SIMDJSON_PADDING);

// A parser grown past this by one large message is dropped afterwards, so one peak does not
// stay resident for the connection's life.
constexpr std::size_t kKeptCapacity = std::size_t{8} << 20;

// Bytes that open, close or separate JSON tokens. Each token the parser records costs a few
// machine words, so their count bounds the parse's memory before any of it is taken.
std::size_t separator_count(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i brace_open = _mm_set1_epi8('{');
    const __m128i brace_close = _mm_set1_epi8('}');
    const __m128i bracket_open = _mm_set1_epi8('[');
    const __m128i bracket_close = _mm_set1_epi8(']');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i quote = _mm_set1_epi8('"');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, brace_open), _mm_cmpeq_epi8(v, brace_close));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, bracket_open));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, bracket_close));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, comma));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, colon));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
        count += static_cast<std::size_t>(__builtin_popcount(_mm_movemask_epi8(hit)));
    }
#endif
    for (; i < n; ++i) {
        switch (p[i]) {
            case '{':
            case '}':
            case '[':
            case ']':
            case ',':
            case ':':
            case '"':
                ++count;
                break;
            default:
                break;
        }
    }
    return count;
}

// Upper bound of what parsing takes: per token a structural index (4 bytes) and up to two tape
// words (16 bytes), plus the unescaped strings (at most the text itself).
std::size_t parse_cost(std::string_view text) {
    const std::size_t tokens = 2 * separator_count(text) + 1;
    return tokens * 24 + text.size();
}

// What a value costs once built, roughly: the value itself, its container's bookkeeping and
// the bytes of its text or key.
constexpr std::size_t kValueCost = 48;

class Budget {
  public:
    explicit Budget(std::size_t limit) : left_(limit) {}
    bool take(std::size_t n) {
        if (n > left_) {
            return false;
        }
        left_ -= n;
        return true;
    }

  private:
    std::size_t left_;
};

// A scalar as a JSON value; containers are filled by the caller's walk.
bool scalar(dom::element e, Json& out, Budget& budget) {
    switch (e.type()) {
        case dom::element_type::NULL_VALUE:
            out = nullptr;
            return true;
        case dom::element_type::BOOL:
            out = e.get_bool().value_unsafe();
            return true;
        case dom::element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            // Non-negative integers are unsigned, as a text parse would give them.
            if (v >= 0) {
                out = static_cast<std::uint64_t>(v);
            } else {
                out = v;
            }
            return true;
        }
        case dom::element_type::UINT64:
            out = e.get_uint64().value_unsafe();
            return true;
        case dom::element_type::DOUBLE:
            out = e.get_double().value_unsafe();
            return true;
        case dom::element_type::STRING: {
            const std::string_view s = e.get_string().value_unsafe();
            if (!budget.take(s.size())) {
                return false;
            }
            out = std::string(s);
            return true;
        }
        default:
            return false;
    }
}

// One open container of the walk: where its members go and how far it has been read.
struct Frame {
    Json* target = nullptr;
    bool is_object = false;
    dom::array::iterator item;
    dom::array::iterator items_end;
    dom::object::iterator member;
    dom::object::iterator members_end;
};

// Builds the value of `root` with an explicit stack (the nesting is the peer's choice).
std::optional<Json> build(dom::element root, Budget& budget) {
    Json out;
    std::vector<Frame> stack;
    // Places one element at `slot`: scalars at once, containers opened for the walk.
    auto place = [&](dom::element e, Json& slot) -> bool {
        if (!budget.take(kValueCost)) {
            return false;
        }
        if (e.type() == dom::element_type::ARRAY) {
            slot = Json::array();
            dom::array a = e.get_array().value_unsafe();
            Frame f;
            f.target = &slot;
            f.item = a.begin();
            f.items_end = a.end();
            stack.push_back(f);
            return true;
        }
        if (e.type() == dom::element_type::OBJECT) {
            slot = Json::object();
            dom::object o = e.get_object().value_unsafe();
            Frame f;
            f.target = &slot;
            f.is_object = true;
            f.member = o.begin();
            f.members_end = o.end();
            stack.push_back(f);
            return true;
        }
        return scalar(e, slot, budget);
    };
    if (!place(root, out)) {
        return std::nullopt;
    }
    while (!stack.empty()) {
        // A reference into `stack` would not survive the push a container makes.
        const std::size_t top = stack.size() - 1;
        Frame& f = stack[top];
        Json* slot = nullptr;
        dom::element child;
        if (f.is_object) {
            if (f.member == f.members_end) {
                stack.pop_back();
                continue;
            }
            const std::string_view key = f.member.key();
            child = f.member.value();
            ++f.member;
            if (!budget.take(key.size())) {
                return std::nullopt;
            }
            // Of a key given twice the last value counts, as with a text parse.
            slot = &(*f.target)[std::string(key)];
        } else {
            if (f.item == f.items_end) {
                stack.pop_back();
                continue;
            }
            child = *f.item;
            ++f.item;
            f.target->push_back(nullptr);
            slot = &f.target->back();
        }
        // Containers below a slot are complete before anything is added beside it, so the
        // slot's address holds while its own members are filled in.
        if (!place(child, *slot)) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

struct ObsMessageReader::Impl {
    Impl() { reset(); }
    void reset() {
        parser = std::make_unique<dom::parser>();
        // Allocating fixes the depth limit for every later parse, whatever its size.
        if (parser->allocate(64 * 1024, kObsMessageMaxDepth) != simdjson::SUCCESS) {
            parser.reset();
        }
    }
    std::unique_ptr<dom::parser> parser;
};

ObsMessageReader::ObsMessageReader() : impl_(std::make_unique<Impl>()) {}
ObsMessageReader::~ObsMessageReader() = default;

std::optional<Json> ObsMessageReader::read(std::string_view padded_text) {
    if (!impl_->parser) {
        impl_->reset();
        if (!impl_->parser) {
            return std::nullopt;
        }
    }
    const std::size_t budget = obs_message_budget(padded_text.size());
    const std::size_t cost = parse_cost(padded_text);
    if (cost > budget) {
        return std::nullopt;
    }
    std::optional<Json> out;
    {
        dom::element root;
        auto err = impl_->parser->parse(padded_text.data(), padded_text.size(), false).get(root);
        if (err == simdjson::SUCCESS && root.type() == dom::element_type::OBJECT) {
            // The parse's memory is still held while the value is built.
            Budget left(budget - cost);
            out = build(root, left);
        }
    }
    if (impl_->parser->capacity() > kKeptCapacity) {
        impl_->reset();
    }
    return out;
}

}  // namespace cq
