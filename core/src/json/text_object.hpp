#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace cq::json {

// The members of a JSON object whose values are all texts, in writing order.
using TextMembers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The object's compact JSON text, byte for byte as to_json_text writes it, made in one block of
// exactly its length: the texts are read in place, never copied into a value first. Texts that
// are not valid UTF-8 are written by to_json_text itself (it replaces what is invalid).
std::string write_text_object(TextMembers members);

// The length of that text, known before it is made (for valid texts).
std::size_t text_object_length(TextMembers members);

}  // namespace cq::json
