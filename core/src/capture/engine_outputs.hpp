#pragma once

#include "capture/obs_client.hpp"
#include "platform/desktop_session.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace cq {

inline constexpr std::string_view ENGINE_SCENE_NAME = "Corvantiquell";
inline constexpr std::string_view DESKTOP_INPUT_NAME = "Escritorio";

// The desktop input's kind: the first kind of the session's list below that the running OBS
// lists in GetInputKindList ("monitor_capture" is not a kind of OBS on this system: it answers
// 605). The input is created with the kind's default settings, so on X11 it is "xshm_input" and
// not OBS 31's "xshm_input_v2", which captures nothing on its defaults.
inline constexpr std::array<std::string_view, 1> X11_DESKTOP_INPUT_KINDS = {"xshm_input"};
// Newer OBS's screen capture (monitor or window) first; before it OBS had a monitor-only one,
// which may still be listed beside the newer.
inline constexpr std::array<std::string_view, 2> WAYLAND_DESKTOP_INPUT_KINDS = {
    "pipewire-screen-capture-source", "pipewire-desktop-capture-source"};

// Tried in this order; the software encoder is never chosen.
inline constexpr std::array<std::string_view, 3> HARDWARE_ENCODERS = {
    "jim_nvenc", "h264_texture_amf", "obs_qsv11"};

// The kind for the session among those of GetInputKindList's answer; a refusal with code 605
// (InvalidInputKind) when none is listed, AnswerUnreadable for an answer of another shape.
std::expected<std::string, ObsError> desktop_input_kind(const Json& kind_list,
                                                        DesktopSession session);

// The scene "Corvantiquell" (created with its desktop input when missing) as program scene, for
// the session this process runs in.
boost::asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene(ObsClient& client);
// The same for the given session.
boost::asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene_for(
    ObsClient& client, DesktopSession session);

// Simple output mode with the first hardware encoder OBS accepts; gives its id.
boost::asio::awaitable<std::expected<std::string, ObsError>> force_hardware_encoder(
    ObsClient& client);

// The replay buffer switched on in the profile (effective from OBS's next start).
boost::asio::awaitable<std::expected<void, ObsError>> enable_replay_buffer(ObsClient& client);

}  // namespace cq
