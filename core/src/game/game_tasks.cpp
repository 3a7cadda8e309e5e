#include "game/game_tasks.hpp"

#include "capture/lost_connection.hpp"
#include "capture/obs_client.hpp"
#include "capture/time_limit.hpp"
#include "detector/detector_core.hpp"
#include "detector/detector_edge.hpp"
#include "detector/image_pipeline.hpp"
#include "game/late_frames.hpp"
#include "game/process_match.hpp"
#include "game/session_effects.hpp"
#include "game/uuid_text.hpp"
#include "runtime/logger.hpp"
#include "state/session_machine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <expected>

namespace cq {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_for(asio::steady_timer& timer, std::chrono::milliseconds pause) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
}

// Why a tick has no frame to score.
enum class FrameMiss {
    NoAnswer,  // no answer came: no connection, the connection was lost, or the request never left
    Late,      // the tick's requests gave up at their limit
    Unusable,  // OBS answered in time, but with nothing the detector can score
};

// A request of the tick failed within the limit. Only a failure OBS answered counts as an
// answer. When the request found the connection gone: the same step as the session actions
// take, without a line of the detector's own. The lock has been held since the request, so the
// slot still holds the client that failed.
asio::awaitable<FrameMiss> failed_request(AppState& state, std::shared_ptr<ObsClient>& slot,
                                          const ObsError& error) {
    switch (error.kind) {
        case ObsErrorKind::RequestFailed:
        case ObsErrorKind::AnswerUnreadable:
            co_return FrameMiss::Unusable;
        case ObsErrorKind::NotConnected:
            break;
        default:
            co_return FrameMiss::NoAnswer;
    }
    std::string problem =
        fmt::format("No se pudo capturar la pantalla de OBS: {}", obs_error_text(error));
    co_await forget_lost_connection(state, slot, std::move(problem));
    co_return FrameMiss::NoAnswer;
}

// A replay save waits for the client the tick holds: its requests give up together after this,
// however slow OBS is to answer, so the replay buffer still holds the moment to save.
constexpr std::chrono::milliseconds kFrameRequestsLimit{2000};

// A request of the tick within what is left of the tick's limit; nothing once it has passed.
asio::awaitable<std::optional<std::expected<Json, ObsError>>> within_limit(
    ObsClient& client, std::chrono::steady_clock::time_point deadline, std::string request_type,
    std::optional<Json> data) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        co_return std::nullopt;
    }
    auto request = client.send_request(std::move(request_type), std::move(data));
    co_return co_await run_with_time_limit(left, std::move(request));
}

// One screenshot of the program scene, decoded to what the detector scores.
asio::awaitable<std::expected<ScreenshotCrops, FrameMiss>> grab_frame(AppState& state,
                                                                      ScreenshotDecoder& decoder) {
    using Miss = std::unexpected<FrameMiss>;
    auto slot = co_await state.obs_client.lock();
    if (!*slot) {
        co_return Miss(FrameMiss::NoAnswer);
    }
    ObsClient& client = **slot;
    const auto deadline = std::chrono::steady_clock::now() + kFrameRequestsLimit;
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    std::string scene_request = "GetCurrentProgramScene";
    std::optional<Json> no_data;
    auto scene_answer =
        co_await within_limit(client, deadline, std::move(scene_request), std::move(no_data));
    if (!scene_answer) {
        co_return Miss(FrameMiss::Late);
    }
    auto& scene = *scene_answer;
    if (!scene) {
        const FrameMiss miss = co_await failed_request(state, *slot, scene.error());
        co_return Miss(miss);
    }
    if (!scene->is_object()) {
        co_return Miss(FrameMiss::Unusable);
    }
    auto name = scene->find("sceneName");
    auto uuid = scene->find("sceneUuid");
    if (name == scene->end() || !name->is_string() || uuid == scene->end() || !uuid->is_string() ||
        !is_uuid_text(uuid->get_ref<const std::string&>())) {
        co_return Miss(FrameMiss::Unusable);
    }
    Json data;
    // Handed back as it came, without a copy.
    data["sourceName"] = std::move(name->get_ref<std::string&>());
    data["imageFormat"] = "png";
    data["imageWidth"] = 960;
    data["imageHeight"] = 540;
    std::string shot_request = "GetSourceScreenshot";
    std::optional<Json> shot_data(std::move(data));
    auto shot_answer =
        co_await within_limit(client, deadline, std::move(shot_request), std::move(shot_data));
    if (!shot_answer) {
        co_return Miss(FrameMiss::Late);
    }
    auto& shot = *shot_answer;
    if (!shot) {
        const FrameMiss miss = co_await failed_request(state, *slot, shot.error());
        co_return Miss(miss);
    }
    if (!shot->is_object()) {
        co_return Miss(FrameMiss::Unusable);
    }
    auto image = shot->find("imageData");
    if (image == shot->end() || !image->is_string()) {
        co_return Miss(FrameMiss::Unusable);
    }
    auto crops = decoder.decode(image->get_ref<const std::string&>());
    if (!crops) {
        co_return Miss(FrameMiss::Unusable);
    }
    co_return std::move(*crops);
}

}  // namespace

asio::awaitable<void> process_watcher_loop(std::shared_ptr<AppState> state,
                                           std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        while (!is_running(kGameProcessName)) {
            co_await sleep_for(timer, pause);
        }
        auto started = co_await feed_session_event(*state, SessionEvent::MatchStart);
        if (!started.empty()) {
            log::out("[session] partida detectada, sesión iniciada automáticamente");
        }
        co_await run_session_effects(state, std::move(started));

        while (is_running(kGameProcessName)) {
            co_await sleep_for(timer, pause);
        }
        auto ended = co_await feed_session_event(*state, SessionEvent::GameExited);
        co_await run_session_effects(state, std::move(ended));
    }
}

asio::awaitable<void> detector_loop(std::shared_ptr<AppState> state,
                                    std::chrono::milliseconds pause) {
    auto templates = load_detector_templates();
    if (!templates) {
        log::err(fmt::format("[detector] {}", templates.error()));
        co_return;
    }
    DetectorEdge edge;
    ScreenshotDecoder decoder;
    LateFrameNotice late_frames(kFrameRequestsLimit);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await sleep_for(timer, pause);
        auto now = DetectorEdge::Clock::now();
        bool active = false;
        std::uint64_t session_count = 0;
        {
            auto session = co_await state->session_state.lock();
            active = session->active;
            session_count = session->session_count;
        }
        edge.observe_session(session_count);
        if (!active) {
            continue;
        }
        auto frame = co_await grab_frame(*state, decoder);
        if (frame || frame.error() == FrameMiss::Unusable) {
            late_frames.in_time();
        } else if (frame.error() == FrameMiss::Late) {
            late_frames.late();
        }
        if (!frame) {
            continue;
        }
        FrameScore score = score_screenshot(*frame, *templates);
        if (!edge.on_scored_frame(score.hit, now)) {
            continue;
        }
        log::out("[detector] muerte detectada, guardando clip");
        auto actions = co_await feed_session_event(*state, SessionEvent::ErrorEvent);
        co_await run_session_effects(state, std::move(actions));
    }
}

}  // namespace cq
