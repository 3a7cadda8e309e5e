#pragma once

#include "capture/obs_client.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace cq {

inline constexpr std::string_view ENGINE_SCENE_NAME = "Corvantiquell";
inline constexpr std::string_view DESKTOP_INPUT_NAME = "Escritorio";
inline constexpr std::string_view DESKTOP_INPUT_KIND = "monitor_capture";

// Tried in this order; the software encoder is never chosen.
inline constexpr std::array<std::string_view, 3> HARDWARE_ENCODERS = {
    "jim_nvenc", "h264_texture_amf", "obs_qsv11"};

// The scene "Corvantiquell" (created with its desktop input when missing) as program scene.
boost::asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene(ObsClient& client);

// Simple output mode with the first hardware encoder OBS accepts; gives its id.
boost::asio::awaitable<std::expected<std::string, ObsError>> force_hardware_encoder(
    ObsClient& client);

// The replay buffer switched on in the profile (effective from OBS's next start).
boost::asio::awaitable<std::expected<void, ObsError>> enable_replay_buffer(ObsClient& client);

}  // namespace cq
