/*
 * Answers the three status commands from the shared application state; each is registered with an
 * empty argument list. Every body awaits the lock on one field of the state, copies what it needs
 * and releases the lock. Only then does it build its JSON answer, so serialisation never runs
 * while the field is held. state_only adapts these plain state functions to the table's body
 * signature by dereferencing the shared state and dropping the arguments.
 */
#include "app/core_commands.hpp"

#include "backend/analysis_records.hpp"
#include "state/capture_status_ops.hpp"

#include <vector>

namespace cq {

namespace {

// Wraps a body that needs only the state and no arguments.
CommandBody state_only(boost::asio::awaitable<CommandResult> (*body)(AppState&)) {
    // The state parameter is held by value in the coroutine frame, so the AppState stays alive
    // while the wrapped body runs.
    return [body](std::shared_ptr<AppState> state,
                  CommandArgs) -> boost::asio::awaitable<CommandResult> {
        co_return co_await body(*state);
    };
}

}  // namespace

ClipReportEntry clone_clip_report(const ClipReportEntry& entry) {
    return entry;  // plain value members: the copy shares nothing
}

boost::asio::awaitable<CommandResult> get_session_status(AppState& state) {
    auto session = co_await state.auth_session.lock();
    bool signed_in = session->has_value();
    session.unlock();
    co_return Json(signed_in);
}

boost::asio::awaitable<CommandResult> get_capture_status(AppState& state) {
    auto locked = co_await state.capture_status.lock();
    CaptureStatus copy = *locked;
    locked.unlock();
    co_return write_capture_status(copy);
}

boost::asio::awaitable<CommandResult> get_last_report(AppState& state) {
    auto locked = co_await state.last_report.lock();
    std::vector<ClipReportEntry> copy;
    // Reserving the locked size lets the copy loop allocate once while the lock is held.
    copy.reserve(locked->size());
    for (const auto& e : *locked) {
        copy.push_back(clone_clip_report(e));
    }
    locked.unlock();
    Json out = Json::array();
    for (const auto& e : copy) {
        out.push_back(write_clip_report_entry(e));
    }
    co_return out;
}

void register_core_commands(CommandTable& table) {
    table.add("get_session_status", {}, state_only(&get_session_status));
    table.add("get_capture_status", {}, state_only(&get_capture_status));
    table.add("get_last_report", {}, state_only(&get_last_report));
}

}  // namespace cq
