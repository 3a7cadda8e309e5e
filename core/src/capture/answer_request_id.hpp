#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cq {

// Ids longer than this are not the client's own (it sends decimal counters).
inline constexpr std::size_t kScannedRequestIdMax = 64;

// The `requestId` of a RequestResponse (op 7) read straight off the message's text, building
// nothing: for an answer the reader refused (too deep, too large, not valid JSON), so that its
// request can fail at once. One pass over the text in constant memory; the scan tolerates text
// that is not valid JSON as long as the top-level object and its `d` object can be followed.
// Nothing when the text does not show op 7 and a text `requestId` inside `d`.
std::optional<std::string> scan_answer_request_id(std::string_view text);

}  // namespace cq
