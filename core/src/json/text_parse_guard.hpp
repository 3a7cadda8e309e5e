#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cq::json {

// What the text parser holds while it reads a text, per byte of the text at worst: it keeps the
// token being read twice (its text and its raw characters), each grown by doubling, so up to
// three times the token while one grows.
inline constexpr std::size_t kTextParserBytesPerTextByte = 6;

// The text parser silently skips a leading byte-order mark and takes a NUL byte for the end of
// its input; JSON allows neither (not even a NUL inside a string). The reader's failure text for
// a text holding either, else nothing.
std::optional<std::string> text_parser_refusal(std::string_view text);

}  // namespace cq::json
