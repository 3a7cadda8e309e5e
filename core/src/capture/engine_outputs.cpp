/*
 * Drives the packaged OBS over websocket requests so that it has a desktop scene, a hardware
 * encoder in simple output mode and the replay buffer switched on. Each step sends its requests
 * through ObsClient::send_request one after another and stops at the first refusal, passing that
 * ObsError on unchanged; nothing an earlier request did is undone. ensure_desktop_scene_for reads
 * GetSceneList, and only when the scene is missing does it pick an input kind and create the scene
 * and its input; it then sets the program scene in every case. The encoder and replay buffer steps
 * write profile parameters through one shared helper.
 */
#include "capture/engine_outputs.hpp"

#include <cassert>
#include <span>

namespace asio = boost::asio;

namespace cq {

namespace {

// Only success or the client's error is passed on; any data in OBS's answer is dropped.
asio::awaitable<std::expected<void, ObsError>> set_profile_parameter(ObsClient& client,
                                                                     std::string_view category,
                                                                     std::string_view name,
                                                                     std::string_view value) {
    Json data = Json::object();
    data["parameterCategory"] = category;
    data["parameterName"] = name;
    data["parameterValue"] = value;
    auto r = co_await client.send_request("SetProfileParameter", std::move(data));
    if (!r) {
        co_return std::unexpected(r.error());
    }
    co_return std::expected<void, ObsError>{};
}

// The names of GetSceneList's scenes; an answer of another shape is unreadable.
std::expected<bool, ObsError> lists_scene(const Json& answer, std::string_view wanted) {
    auto unreadable = [] {
        return std::unexpected(ObsError::make(ObsErrorKind::AnswerUnreadable));
    };
    // An empty "scenes" array is readable and gives false.
    if (!answer.is_object() || !answer.contains("scenes") || !answer["scenes"].is_array()) {
        return unreadable();
    }
    bool found = false;
    // The loop checks every entry even after a match, so one entry without a string sceneName
    // makes the whole answer unreadable.
    for (const Json& scene : answer["scenes"]) {
        if (!scene.is_object() || !scene.contains("sceneName") || !scene["sceneName"].is_string()) {
            return unreadable();
        }
        found = found || scene["sceneName"].get_ref<const std::string&>() == wanted;
    }
    return found;
}

}  // namespace

std::expected<std::string, ObsError> desktop_input_kind(const Json& kind_list,
                                                        DesktopSession session) {
    // Every listed kind is checked to be a string before any is compared, so one bad entry fails
    // the answer even when a wanted kind appears before it.
    if (!kind_list.is_object() || !kind_list.contains("inputKinds") ||
        !kind_list["inputKinds"].is_array()) {
        return std::unexpected(ObsError::make(ObsErrorKind::AnswerUnreadable));
    }
    const Json& listed = kind_list["inputKinds"];
    for (const Json& kind : listed) {
        if (!kind.is_string()) {
            return std::unexpected(ObsError::make(ObsErrorKind::AnswerUnreadable));
        }
    }
    // Any session other than Wayland uses the X11 list.
    const std::span<const std::string_view> wanted =
        session == DesktopSession::Wayland
            ? std::span<const std::string_view>(WAYLAND_DESKTOP_INPUT_KINDS)
            : std::span<const std::string_view>(X11_DESKTOP_INPUT_KINDS);
    // Priority comes from our list, not from OBS's order: on Wayland, when both pipewire kinds are
    // offered in either order, "pipewire-screen-capture-source" is returned because it is first in
    // WAYLAND_DESKTOP_INPUT_KINDS.
    for (std::string_view kind : wanted) {
        for (const Json& offered : listed) {
            if (offered.get_ref<const std::string&>() == kind) {
                return std::string(kind);
            }
        }
    }
    // What OBS itself answers for a kind it does not have.
    return std::unexpected(ObsError::request_failed(605, "no screen capture input kind is listed"));
}

asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene(ObsClient& client) {
    co_return co_await ensure_desktop_scene_for(client, current_desktop_session());
}

asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene_for(ObsClient& client,
                                                                        DesktopSession session) {
    auto list = co_await client.send_request("GetSceneList");
    if (!list) {
        co_return std::unexpected(list.error());
    }
    auto exists = lists_scene(*list, ENGINE_SCENE_NAME);
    if (!exists) {
        co_return std::unexpected(exists.error());
    }
    // An existing scene is used as found; its inputs are not inspected.
    if (!*exists) {
        // The kind is chosen before the scene exists: a failure here leaves nothing behind that
        // would keep a later run from adding the input.
        auto kinds = co_await client.send_request("GetInputKindList");
        if (!kinds) {
            co_return std::unexpected(kinds.error());
        }
        auto kind = desktop_input_kind(*kinds, session);
        if (!kind) {
            co_return std::unexpected(kind.error());
        }
        Json scene = Json::object();
        scene["sceneName"] = ENGINE_SCENE_NAME;
        if (auto r = co_await client.send_request("CreateScene", std::move(scene)); !r) {
            co_return std::unexpected(r.error());
        }
        // Created only together with the scene; OBS's default settings for the kind.
        Json input = Json::object();
        input["sceneName"] = ENGINE_SCENE_NAME;
        input["inputName"] = DESKTOP_INPUT_NAME;
        input["inputKind"] = *kind;
        input["sceneItemEnabled"] = true;
        if (auto r = co_await client.send_request("CreateInput", std::move(input)); !r) {
            co_return std::unexpected(r.error());
        }
    }
    // Runs whether the scene was found or just created, so the scene becomes the program scene on
    // every call.
    Json program = Json::object();
    program["sceneName"] = ENGINE_SCENE_NAME;
    if (auto r = co_await client.send_request("SetCurrentProgramScene", std::move(program)); !r) {
        co_return std::unexpected(r.error());
    }
    co_return std::expected<void, ObsError>{};
}

asio::awaitable<std::expected<std::string, ObsError>> force_hardware_encoder(ObsClient& client) {
    // A refusal of the mode ends the step before any encoder is tried.
    if (auto r = co_await set_profile_parameter(client, "Output", "Mode", "Simple"); !r) {
        co_return std::unexpected(r.error());
    }
    std::optional<ObsError> last;
    // The first id OBS accepts is returned and later ids are not sent; for example, with jim_nvenc
    // refused and h264_texture_amf accepted, three requests go out in total (the mode and two
    // encoders) and "h264_texture_amf" is returned.
    for (std::string_view id : HARDWARE_ENCODERS) {
        auto r = co_await set_profile_parameter(client, "SimpleOutput", "RecEncoder", id);
        if (r) {
            co_return std::string(id);
        }
        // Only the latest refusal is kept, so when all three are refused the caller sees the error
        // for obs_qsv11.
        last = r.error();
    }
    // Reaching this line means the loop ran through a non-empty array, each pass of which set
    // `last`.
    assert(last && "HARDWARE_ENCODERS no está vacío");
    co_return std::unexpected(*last);
}

asio::awaitable<std::expected<void, ObsError>> enable_replay_buffer(ObsClient& client) {
    // OBS receives the value as the text "true", like every profile parameter written here.
    co_return co_await set_profile_parameter(client, "SimpleOutput", "RecRB", "true");
}

}  // namespace cq
