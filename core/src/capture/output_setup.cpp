/*
 * Prepares the OBS profile for recording through a chain of obs-websocket requests. It makes a
 * desktop scene the program scene, forces a hardware recording encoder and turns the replay buffer
 * on. Each public coroutine awaits ObsClient::send_request in turn, stops at the first error and
 * passes that error on. Requests that should return nothing go through send_expecting_no_data,
 * which turns any returned data into an AnswerUnreadable error.
 */
#include "capture/output_setup.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cq {

namespace asio = boost::asio;

namespace {

using Done = std::expected<void, ObsError>;

// Every shape check in this file fails with this kind and carries a short cause for the log.
ObsError unreadable(std::string cause) {
    return ObsError::make(ObsErrorKind::AnswerUnreadable, std::move(cause));
}

// Requests whose answer carries no data: any data is an answer of another form.
// (Arguments are passed as named locals throughout: g++ 12 mishandles temporaries inside
// co_await expressions.)
asio::awaitable<Done> send_expecting_no_data(ObsClient& client, std::string request_type,
                                             Json request_data) {
    std::optional<Json> data(std::move(request_data));
    auto answer = co_await client.send_request(std::move(request_type), std::move(data));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    // A null answer is the only success, so even an empty object counts as unexpected data.
    if (!answer->is_null()) {
        co_return std::unexpected(unreadable("unexpected response data"));
    }
    co_return Done{};
}

// The names of the listed scenes, in the order OBS gave them.
std::expected<std::vector<std::string>, ObsError> scene_names(const Json& data) {
    // One malformed entry fails the whole list instead of being skipped, so the caller never
    // decides on a partial list.
    if (!data.is_object()) {
        return std::unexpected(unreadable("GetSceneList answered no object"));
    }
    auto scenes = data.find("scenes");
    if (scenes == data.end() || !scenes->is_array()) {
        return std::unexpected(unreadable("GetSceneList answered no scene array"));
    }
    std::vector<std::string> names;
    for (const auto& scene : *scenes) {
        // find is only called on objects; for any other entry, end() takes its place so the single
        // test below covers both cases.
        auto name = scene.is_object() ? scene.find("sceneName") : scene.end();
        if (!scene.is_object() || name == scene.end() || !name->is_string()) {
            return std::unexpected(unreadable("a listed scene has no sceneName"));
        }
        names.push_back(name->get<std::string>());
    }
    return names;
}

// All three fields are sent as JSON strings, so a flag such as RecRB is given as the text "true".
Json profile_parameter(std::string_view category, std::string_view name, std::string_view value) {
    return Json{{"parameterCategory", std::string(category)},
                {"parameterName", std::string(name)},
                {"parameterValue", std::string(value)}};
}

Json scene_request_data() {
    return Json{{"sceneName", std::string(kDesktopSceneName)}};
}

}  // namespace

asio::awaitable<std::expected<void, ObsError>> ensure_desktop_scene(ObsClient& client) {
    std::string list_request = "GetSceneList";
    auto listed = co_await client.send_request(std::move(list_request));
    if (!listed) {
        co_return std::unexpected(listed.error());
    }
    auto names = scene_names(*listed);
    if (!names) {
        co_return std::unexpected(names.error());
    }
    bool exists = false;
    for (const auto& name : *names) {
        // Every name is compared, and several scenes with the desktop name still count as one
        // match.
        exists = exists || name == kDesktopSceneName;
    }
    // The scene has to exist before the input is created inside it and before it is made the
    // program scene below.
    if (!exists) {
        // The answers' uuids are left unread: older OBS versions do not send them.
        std::string create_scene = "CreateScene";
        std::optional<Json> scene = scene_request_data();
        auto created = co_await client.send_request(std::move(create_scene), std::move(scene));
        if (!created) {
            co_return std::unexpected(created.error());
        }
        // No inputSettings: OBS's defaults for the kind.
        std::optional<Json> input = Json{{"sceneName", std::string(kDesktopSceneName)},
                                         {"inputName", std::string(kDesktopInputName)},
                                         {"inputKind", std::string(kDesktopInputKind)},
                                         {"sceneItemEnabled", true}};
        std::string create_input = "CreateInput";
        auto input_created =
            co_await client.send_request(std::move(create_input), std::move(input));
        if (!input_created) {
            co_return std::unexpected(input_created.error());
        }
    }
    std::string set_program = "SetCurrentProgramScene";
    Json program = scene_request_data();
    // Reached both when the scene already existed and when it was just created.
    co_return co_await send_expecting_no_data(client, std::move(set_program), std::move(program));
}

asio::awaitable<std::expected<std::string, ObsError>> force_hardware_encoder(ObsClient& client) {
    static_assert(!HARDWARE_ENCODERS.empty(), "HARDWARE_ENCODERS no está vacío");
    std::string set_mode = "SetProfileParameter";
    Json simple = profile_parameter("Output", "Mode", "Simple");
    // The mode is set first; an error here ends the step before any encoder is tried.
    auto mode = co_await send_expecting_no_data(client, std::move(set_mode), std::move(simple));
    if (!mode) {
        co_return std::unexpected(mode.error());
    }
    // Set after each refused encoder; the static_assert keeps the list non-empty, so this holds a
    // value whenever the loop ends without returning.
    std::optional<ObsError> last_error;
    // Encoders are tried in list order and later ones are never sent once one is accepted. For
    // example, if jim_nvenc is refused and h264_texture_amf is accepted, the result is
    // "h264_texture_amf".
    for (std::string_view encoder : HARDWARE_ENCODERS) {
        std::string set_encoder = "SetProfileParameter";
        Json rec_encoder = profile_parameter("SimpleOutput", "RecEncoder", encoder);
        auto chosen =
            co_await send_expecting_no_data(client, std::move(set_encoder), std::move(rec_encoder));
        if (chosen) {
            co_return std::string(encoder);
        }
        last_error = chosen.error();
    }
    co_return std::unexpected(std::move(*last_error));
}

asio::awaitable<std::expected<void, ObsError>> enable_replay_buffer(ObsClient& client) {
    std::string set_rb = "SetProfileParameter";
    Json rec_rb = profile_parameter("SimpleOutput", "RecRB", "true");
    co_return co_await send_expecting_no_data(client, std::move(set_rb), std::move(rec_rb));
}

}  // namespace cq
