#pragma once

#include <string_view>

namespace cq {

// True for a UUID written in one of its usual text forms, hex digits in either case:
// hyphenated "8-4-4-4-12" (36 characters), 32 digits without hyphens, the hyphenated form in
// braces, or the hyphenated form after "urn:uuid:".
bool is_uuid_text(std::string_view text);

}  // namespace cq
