#pragma once

#include <string>
#include <string_view>

namespace cq {

// The obs-websocket 5 authentication string:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt,
                            std::string_view challenge);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace cq
