#pragma once

#include <string>
#include <string_view>

namespace cq {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The one
// definition for the whole core.
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);
// Strips Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace cq
