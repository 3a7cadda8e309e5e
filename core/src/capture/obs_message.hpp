#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace cq {

// OBS's own messages nest a few levels; a container deeper than this is refused.
inline constexpr std::size_t kObsMessageMaxDepth = 64;
// Bytes the reader may look at past the end of a message's text; they must be readable.
inline constexpr std::size_t kObsMessagePadding = 64;
// Messages up to this size are parsed through an index of the whole text, which is fast but
// takes about fourteen times the text; larger ones are read as a stream, whose working memory
// grows with the longest token instead.
inline constexpr std::size_t kObsIndexedMessageMax = std::size_t{16} << 20;
// What reading one message may take at once, counted from what is really allocated: the
// caller's buffer holding its text, the parser's working memory and the value built, with what
// releasing that value takes. A message that would take more is refused.
inline constexpr std::size_t kObsMessageMemoryBound = std::size_t{320} << 20;

// Reads obs-websocket messages into JSON values with bounded depth and bounded memory, and
// without recursing over their nesting. Integers beyond 64 bits are read as floating-point
// numbers; of a key given twice the last value counts. One reader per connection; it keeps its
// parsing buffers between messages. Not thread-safe.
class ObsMessageReader {
  public:
    ObsMessageReader();
    ~ObsMessageReader();
    ObsMessageReader(const ObsMessageReader&) = delete;
    ObsMessageReader& operator=(const ObsMessageReader&) = delete;

    // The message as a JSON object; nothing when it is not valid JSON, not an object, nests
    // deeper than kObsMessageMaxDepth or reading it would take more than
    // kObsMessageMemoryBound, counting the `held_bytes` the caller holds for the text.
    // `padded_text` must be followed by kObsMessagePadding readable bytes.
    std::optional<Json> read(std::string_view padded_text, std::size_t held_bytes = 0);

    // The most the last read took at once, counted as for the bound (the caller's bytes
    // included), whether or not its message was read.
    std::size_t last_read_bytes() const;
    // What the value the last read gave may hold, counted as for the bound; 0 when none.
    std::size_t last_value_bytes() const;
    // What the reader keeps between messages (its parser), counted as for the bound.
    std::size_t kept_bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cq
