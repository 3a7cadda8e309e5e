#pragma once

#include "json/utf8.hpp"

#include <string>
#include <string_view>

namespace cq {

// is_valid_utf8 comes from json/utf8.hpp (one definition for the whole core).
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);
// Strips Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace cq
