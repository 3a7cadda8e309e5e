#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cq {

// Used when CORVANTIQUELL_API_URL is not set or not valid UTF-8.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://corvantiquell.cloud";

// The value of an environment variable when it is set and valid UTF-8, exactly as set.
std::optional<std::string> env_text(const char* name);

// The backend's base address, read anew at every call: CORVANTIQUELL_API_URL exactly as set
// (a trailing slash kept, empty stays empty), else the built-in default. Requests read it with
// their path as one address.
std::string api_base_url();

}  // namespace cq
