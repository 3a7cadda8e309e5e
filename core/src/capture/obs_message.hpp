#pragma once

#include "json/json.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace cq {

// OBS's own messages nest a few levels; anything deeper is refused.
inline constexpr std::size_t kObsMessageMaxDepth = 64;
// Bytes the reader may look at past the end of a message's text; they must be readable.
inline constexpr std::size_t kObsMessagePadding = 64;

// What reading one message may take besides its own text, parsing and the value built from it
// together: a small multiple of the text's size (OBS's large messages are screenshots, one long
// text each; small messages always fit in the fixed part).
constexpr std::size_t obs_message_budget(std::size_t text_size) {
    return 2 * text_size + (std::size_t{1} << 20);
}

// Reads obs-websocket messages into JSON values with bounded depth and bounded memory, and
// without recursing over their nesting. One reader per connection; it keeps its parsing
// buffers between messages. Not thread-safe.
class ObsMessageReader {
  public:
    ObsMessageReader();
    ~ObsMessageReader();
    ObsMessageReader(const ObsMessageReader&) = delete;
    ObsMessageReader& operator=(const ObsMessageReader&) = delete;

    // The message as a JSON object; nothing when it is not valid JSON, not an object, nests
    // deeper than kObsMessageMaxDepth or would take more than its budget.
    // `padded_text` must be followed by kObsMessagePadding readable bytes.
    std::optional<Json> read(std::string_view padded_text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cq
