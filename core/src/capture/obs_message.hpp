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
// takes about fourteen times the text; larger ones are read as a stream, which takes nothing
// besides the value built.
inline constexpr std::size_t kObsIndexedMessageMax = std::size_t{16} << 20;
// What the value read from one message may take in memory, counted while it is built. Every
// message up to kObsIndexedMessageMax fits, whatever its shape.
inline constexpr std::size_t kObsMessageValueCap = std::size_t{256} << 20;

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
    // deeper than kObsMessageMaxDepth or its value would take more than kObsMessageValueCap.
    // `padded_text` must be followed by kObsMessagePadding readable bytes.
    std::optional<Json> read(std::string_view padded_text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cq
