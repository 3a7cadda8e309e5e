#pragma once

#include "capture/obs_client.hpp"
#include "capture/obs_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace cq {

// The scene the packaged engine records, and the desktop input created with it.
inline constexpr std::string_view kDesktopSceneName = "Corvantiquell";
inline constexpr std::string_view kDesktopInputName = "Escritorio";
inline constexpr std::string_view kDesktopInputKind = "monitor_capture";

// Recording encoders tried in this order; the software encoder is never chosen.
inline constexpr std::array<std::string_view, 3> HARDWARE_ENCODERS = {
    "jim_nvenc", "h264_texture_amf", "obs_qsv11"};

// Each step sends its requests one after another and stops at the first failure, which it
// returns unchanged; nothing is undone. Only for the packaged engine, never the user's OBS.

// Makes "Corvantiquell" the program scene, creating it with its desktop input when missing.
// An existing scene of that name is used as it is.
boost::asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene(ObsClient& client);

// Switches to the simple output mode and sets the first hardware encoder OBS accepts; gives its
// id, or the refusal of the last one.
boost::asio::awaitable<std::expected<std::string, ObsError>> force_hardware_encoder(
    ObsClient& client);

// Turns the replay buffer on in the profile (it takes effect when OBS starts again).
boost::asio::awaitable<std::expected<void, ObsError>> enable_replay_buffer(ObsClient& client);

}  // namespace cq
