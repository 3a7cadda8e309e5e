#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cq::json {

// The text parser silently skips a leading byte-order mark and takes a NUL byte for the end of
// its input; JSON allows neither (not even a NUL inside a string). The reader's failure text for
// a text holding either, else nothing.
std::optional<std::string> text_parser_refusal(std::string_view text);

}  // namespace cq::json
