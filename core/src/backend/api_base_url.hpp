#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cq {

// Used when CORVANTIQUELL_API_URL is not set or not valid UTF-8.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://corvantiquell.cloud";

// The value of an environment variable when it is set and valid UTF-8, exactly as set.
std::optional<std::string> env_text(const char* name);

// The backend's base address, read anew at every call: CORVANTIQUELL_API_URL cleaned as the URL
// rules clean an address before parsing (outer controls and blanks, inner tabs and line breaks
// go; a trailing slash is kept, empty stays empty), else the built-in default.
std::string api_base_url();

}  // namespace cq
