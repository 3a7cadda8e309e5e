/*
 * Reads the OBS connection settings: parse_port turns an optional text into a port, falling back
 * to the default on any bad form, and external_obs_configured reports whether any OBS_WS_ variable
 * exists.
 */
#include "capture/obs_config.hpp"

#include <cstdlib>

namespace cq {

std::uint16_t parse_port(std::optional<std::string> value, std::uint16_t default_port) {
    // A lone sign has no digits after it and would otherwise parse as port 0.
    if (!value || value->empty() || *value == "+" || *value == "-") {
        return default_port;
    }
    std::string_view digits = *value;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return default_port;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) {
            return default_port;
        }
    }
    return static_cast<std::uint16_t>(port);
}

bool external_obs_configured() {
    for (const char* name : {"OBS_WS_HOST", "OBS_WS_PORT", "OBS_WS_PASSWORD"}) {
        if (std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace cq
