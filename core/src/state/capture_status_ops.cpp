/*
 * Reads and writes the shared CaptureStatus. One function turns it into JSON, and three coroutines
 * each take the capture_status lock, change fields, and release the lock when the guard goes out
 * of scope at the end.
 */
#include "state/capture_status_ops.hpp"

namespace cq {

Json write_capture_status(const CaptureStatus& status) {
    Json out = Json::object();
    out["connected"] = status.connected;
    // An absent problem is written as JSON null, not as an empty string.
    out["last_problem"] = status.last_problem ? Json(*status.last_problem) : Json(nullptr);
    return out;
}

boost::asio::awaitable<void> mark_problem(AppState& state, std::string text) {
    auto status = co_await state.capture_status.lock();
    status->last_problem = std::move(text);
}

boost::asio::awaitable<void> clear_problem(AppState& state) {
    auto status = co_await state.capture_status.lock();
    status->last_problem.reset();
}

boost::asio::awaitable<void> set_capture_status(AppState& state, bool connected,
                                                std::optional<std::string> problem) {
    auto status = co_await state.capture_status.lock();
    status->connected = connected;
    status->last_problem = std::move(problem);
}

}  // namespace cq
