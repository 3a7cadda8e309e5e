#pragma once

#include "json/bounded_parse.hpp"
#include "runtime/held_bytes.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace cq {

// What the commands in flight may hold at once, all roads in together: each line while it is
// read (the parser's working memory and the value built) and, until its call ends, the
// arguments it keeps and the request bodies built from them. A line within the reader's own
// bound still fits when nothing else is in flight.
inline constexpr std::size_t kCommandMemoryBound = json::kBoundedJsonMemoryBound;

// A command's JSON text read within what the commands in flight leave of the bound.
struct CommandText {
    // As parse_json_bounded gives it; `too_large` only for a text that would not fit even
    // with nothing else in flight.
    json::BoundedJson parsed;
    // The commands in flight left the text too little room: nothing of it is kept (the value
    // is null).
    bool no_room = false;
    // What the value holds, counted until the call it makes ends.
    HeldShare memory;
};

// The count of what the commands in flight hold, shared by every road commands come in by.
class CommandMemory {
  public:
    CommandMemory();

    // Reads one command's text as parse_json_bounded does, within what is left of the bound:
    // the parser's working memory is counted while it runs, the value built for as long as
    // the share is kept.
    std::expected<CommandText, std::string> read(std::string_view text);

    // The same for a reader that can wait, such as one reading a pipe line by line: a text that
    // would fit with nothing else in flight waits for the room it needs instead of being refused,
    // blocking the calling thread (never a worker). Refused for want of room only when `stop`
    // was requested first.
    std::expected<CommandText, std::string> read_when_room(std::string_view text,
                                                           std::stop_token stop);

    // What is held now.
    std::size_t held() const { return held_->now(); }
    // How many readers wait for room now.
    int waiting() const { return held_->waiting(); }

  private:
    // One try; on `no_room`, `wait_level` is the count that would leave the text its room (or
    // less room than it was refused for beside the others).
    std::expected<CommandText, std::string> try_read(std::string_view text,
                                                     std::size_t& wait_level);

    std::shared_ptr<HeldBytes> held_;
};

// The user text for a command refused for want of room: "las órdenes en curso ya ocupan
// demasiada memoria".
std::string commands_memory_text();

}  // namespace cq
