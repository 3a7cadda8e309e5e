#include "state/command_memory.hpp"

#include "json/text_parse_guard.hpp"
#include "json/value_release.hpp"

#include <algorithm>

namespace cq {

CommandMemory::CommandMemory() : held_(std::make_shared<HeldBytes>()) {}

std::expected<CommandText, std::string> CommandMemory::read(std::string_view text) {
    std::size_t wait_level = 0;
    return try_read(text, wait_level);
}

std::expected<CommandText, std::string> CommandMemory::read_when_room(std::string_view text,
                                                                      std::stop_token stop) {
    for (;;) {
        std::size_t wait_level = 0;
        auto read = try_read(text, wait_level);
        if (!read || !read->no_room) {
            return read;
        }
        // Whatever goes back between the try and the wait is seen by the wait.
        if (!held_->wait_at_most(wait_level, stop)) {
            return read;
        }
    }
}

std::expected<CommandText, std::string> CommandMemory::try_read(std::string_view text,
                                                                std::size_t& wait_level) {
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
        wait_level = kCommandMemoryBound - parser_bytes;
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
        // It needs more than the others left it; alone it fits or is refused as too large.
        wait_level = others - 1;
        return out;
    }
    if (!out.parsed.too_large && !out.memory.grow(out.parsed.built_bytes)) {
        json::release_value(out.parsed.value);
        out.no_room = true;
        wait_level = kCommandMemoryBound - std::min(out.parsed.built_bytes, kCommandMemoryBound);
    }
    return out;
}

std::string commands_memory_text() {
    return "las órdenes en curso ya ocupan demasiada memoria";
}

}  // namespace cq
