#pragma once

#include "state/app_state.hpp"
#include "state/clip_report.hpp"
#include "state/session_machine.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace cq {

// Feeds the session machine one event under the `session_state` lock and gives the actions,
// which the caller runs with run_session_effects once the lock is released.
boost::asio::awaitable<std::vector<Action>> feed_session_event(AppState& state, SessionEvent event);

// Carries out the session machine's actions one after the other. Never fails: problems are
// logged and, where the page should see them, recorded in `capture_status`. Callers hold no
// lock of the state.
boost::asio::awaitable<void> run_session_effects(std::shared_ptr<AppState> state,
                                                 std::vector<Action> actions);

// Takes the session's upload tasks out of `upload_tasks` and waits for each.
boost::asio::awaitable<void> await_session_uploads(std::shared_ptr<AppState> state,
                                                   std::uint64_t session_number);

// Sends "session-report-ready" when the shell is ready; a failed send is only logged.
void emit_session_report(AppState& state, const std::vector<ClipReportEntry>& report);

}  // namespace cq
