#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace cq {

// A random version-4 UUID from the system's random source, hyphenated lower-case text.
std::expected<std::string, std::error_code> random_uuid_v4();

}  // namespace cq
