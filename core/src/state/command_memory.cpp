#include "state/command_memory.hpp"

#include "json/text_parse_guard.hpp"
#include "json/value_release.hpp"

#include <algorithm>

namespace cq {

CommandMemory::CommandMemory() : held_(std::make_shared<HeldBytes>()) {}

std::expected<CommandText, std::string> CommandMemory::read(std::string_view text) {
    const std::size_t parser_bytes = json::kTextParserBytesPerTextByte * text.size();
    CommandText out;
    if (parser_bytes >= kCommandMemoryBound) {
        // Too large even alone: refused as the reader refuses it.
        auto parsed = json::parse_json_bounded(text);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        out.parsed = std::move(*parsed);
        return out;
    }
    out.memory = HeldShare(held_, kCommandMemoryBound);
    if (!out.memory.grow(parser_bytes)) {
        if (auto refusal = json::text_parser_refusal(text)) {
            return std::unexpected(std::move(*refusal));
        }
        out.no_room = true;
        return out;
    }
    // The value may take what the others leave. A call that grows meanwhile may take the same
    // room; the value is then refused below, once it is counted.
    const std::size_t now = held_->now();
    const std::size_t others = now - std::min(now, parser_bytes);
    auto parsed =
        json::parse_json_bounded(text, kCommandMemoryBound - std::min(others, kCommandMemoryBound));
    out.memory.shrink(parser_bytes);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    out.parsed = std::move(*parsed);
    // Refused beside others it is told so, even when it would not have fitted alone either.
    if (out.parsed.too_large && others > 0) {
        out.parsed.too_large = false;
        out.no_room = true;
        return out;
    }
    if (!out.parsed.too_large && !out.memory.grow(out.parsed.built_bytes)) {
        json::release_value(out.parsed.value);
        out.no_room = true;
    }
    return out;
}

std::string commands_memory_text() {
    return "las órdenes en curso ya ocupan demasiada memoria";
}

}  // namespace cq
