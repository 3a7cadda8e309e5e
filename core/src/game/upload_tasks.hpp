#pragma once

#include "state/app_state.hpp"
#include "state/clip_report.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cq {

// Hands every pending clip to an upload task of its own, filed under the session's number in
// `upload_tasks`. The key sent with the clips is `session_id` when given, else the running
// session's identifier (none once it ended). The tasks go under `session_number` when given
// (a closing session's own), else under the current session count. Returns how many started.
boost::asio::awaitable<std::size_t> spawn_pending_uploads(
    std::shared_ptr<AppState> state, std::optional<std::string> session_id,
    std::optional<std::uint64_t> session_number);

// Drops the handles of finished tasks, keeping the others in order.
void prune_finished_uploads(std::vector<TaskHandle<void>>& handles);

// Uploads one clip, files its entry in `last_report` and pushes it to the page.
boost::asio::awaitable<void> clip_upload_task(std::filesystem::path clip,
                                              std::optional<std::string> session_id,
                                              std::shared_ptr<AppState> state);

// Sends "clip-report-ready" when the shell is ready; a failed send is only logged.
void emit_clip_report(AppState& state, const ClipReportEntry& entry);

}  // namespace cq
