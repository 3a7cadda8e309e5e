#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cq {

// Decodes base64 with the standard alphabet ("+", "/"), padding required and canonical: the
// length is a multiple of 4, "=" only as the last one or two characters, no white space, and the
// bits a padded group leaves unused are zero. Anything else is refused (library decoders accept
// several of these, which would let two texts decode to the same bytes).
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

// The same into `out` (resized to the decoded size); the failure text, or nothing on success.
std::optional<std::string> decode_base64_strict_into(std::string_view text,
                                                     std::vector<std::uint8_t>& out);

// Number of bytes a valid text of this length and padding decodes to.
constexpr std::size_t base64_decoded_size(std::size_t text_size, std::size_t padding) {
    return text_size / 4 * 3 - padding;
}

}  // namespace cq
