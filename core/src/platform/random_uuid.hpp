#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace cq {

// A random UUID of version 4 in its 36-character lower-case hyphenated form, drawn from the
// kernel's random source.
std::string random_uuid_v4();

// The formatting half, separate so the bit layout can be checked with fixed bytes.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

}  // namespace cq
