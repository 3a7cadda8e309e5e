#include "capture/replay_save.hpp"

#include "runtime/logger.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace cq {

namespace asio = boost::asio;

std::string ReplaySaveError::text() const {
    if (const auto* obs = std::get_if<ObsError>(&cause)) {
        return obs->text();
    }
    return "timed out waiting for OBS to confirm the replay buffer was saved";
}

std::string ReplaySaveError::user_text() const {
    if (const auto* obs = std::get_if<ObsError>(&cause)) {
        return obs_error_text(*obs);
    }
    return "OBS no confirmó el guardado del clip a tiempo";
}

bool ReplaySaveError::not_connected() const {
    const auto* obs = std::get_if<ObsError>(&cause);
    return obs && obs->kind == ObsErrorKind::NotConnected;
}

namespace {

using SavedPath = std::expected<std::string, RefusedReplayPath>;

// The saved path of a ReplayBufferSaved event; nothing for any other event. A path too long to
// be opened is refused without being copied.
std::optional<SavedPath> saved_replay_path(const ObsEvent& event) {
    if (event.event_type != "ReplayBufferSaved" || !event.event_data().is_object()) {
        return std::nullopt;
    }
    auto it = event.event_data().find("savedReplayPath");
    if (it == event.event_data().end() || !it->is_string()) {
        return std::nullopt;
    }
    const auto& path = it->get_ref<const std::string&>();
    if (path.size() > kSavedPathMax) {
        return std::unexpected(RefusedReplayPath{path.size()});
    }
    return path;
}

std::expected<std::string, ReplaySaveError> save_outcome(SavedPath saved) {
    if (saved) {
        return std::move(*saved);
    }
    log::err(fmt::format(
        "[capture] OBS dio como clip guardado una ruta de {} bytes, más de los {} que admite el "
        "sistema: se descarta",
        saved.error().bytes, kSavedPathMax));
    return std::unexpected(ReplaySaveError{
        ObsError::make(ObsErrorKind::AnswerUnreadable,
                       fmt::format("savedReplayPath of {} bytes", saved.error().bytes))});
}

}  // namespace

asio::awaitable<SavedPath> wait_replay_saved(ObsEventStream& stream) {
    for (;;) {
        std::optional<ObsEvent> event = co_await stream.next();
        if (!event) {
            break;
        }
        if (auto path = saved_replay_path(*event)) {
            co_return std::move(*path);
        }
    }
    // The stream ended: nothing more can come, so wait for the caller's deadline.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::string();
}

asio::awaitable<std::expected<std::string, ReplaySaveError>> save_replay(
    ObsClient& client, std::chrono::milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    // Only the events waited for are kept, and only the first ones: other events, and saved
    // ones after those, however many, neither hold memory for this wait nor push the first one
    // out of the stream's buffer before the answer lets the wait begin.
    auto stream = client.subscribe_events({"ReplayBufferSaved"}, StreamOverflow::KeepsFirst);
    if (!stream) {
        co_return std::unexpected(ReplaySaveError{stream.error()});
    }
    std::string request = "SaveReplayBuffer";
    auto answer = co_await client.send_request(std::move(request));
    if (!answer) {
        co_return std::unexpected(ReplaySaveError{answer.error()});
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
    auto saved_wait = wait_replay_saved(*stream);
    auto deadline_wait = deadline.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(saved_wait) || std::move(deadline_wait));
    if (first.index() == 0) {
        co_return save_outcome(std::get<0>(std::move(first)));
    }
    // An event that arrived just as the deadline passed still counts.
    while (auto event = stream->try_next()) {
        if (auto path = saved_replay_path(*event)) {
            co_return save_outcome(std::move(*path));
        }
    }
    co_return std::unexpected(ReplaySaveError{ReplaySaveTimeout{}});
}

asio::awaitable<std::expected<void, ObsError>> start_replay_buffer(ObsClient& client) {
    std::string request = "StartReplayBuffer";
    auto answer = co_await client.send_request(std::move(request));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    co_return std::expected<void, ObsError>{};
}

bool replay_buffer_running(const std::expected<void, ObsError>& outcome) {
    return outcome ||
           (outcome.error().kind == ObsErrorKind::RequestFailed && outcome.error().code == 500);
}

}  // namespace cq
