#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cq {

// The port of OBS_WS_PORT: digits only (one leading '+' allowed, leading zeros fine), 0..65535;
// anything else, and no value at all, gives the default.
std::uint16_t parse_port(std::optional<std::string> value, std::uint16_t default_port);

// True when OBS_WS_HOST, OBS_WS_PORT or OBS_WS_PASSWORD is present, whatever its value.
bool external_obs_configured();

}  // namespace cq
