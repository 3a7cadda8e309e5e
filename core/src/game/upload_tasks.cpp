/*
 * Starts one upload task per pending clip and files its handle under a session number in
 * upload_tasks. Each task uploads its clip, appends the result to last_report and pushes it to the
 * page. The pending list and session key are read under the session lock, which is released before
 * the upload_tasks lock is taken.
 */
#include "game/upload_tasks.hpp"

#include "backend/analysis_records.hpp"
#include "backend/clip_upload.hpp"
#include "runtime/logger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace cq {

boost::asio::awaitable<std::size_t> spawn_pending_uploads(
    std::shared_ptr<AppState> state, std::optional<std::string> session_id,
    std::optional<std::uint64_t> session_number) {
    std::vector<std::filesystem::path> clips;
    std::optional<std::string> key;
    std::uint64_t number = 0;
    {
        auto session = co_await state->session_state.lock();
        // std::exchange empties pending_clips under the lock, so each clip is handed to exactly
        // one task even when this runs concurrently.
        clips = std::exchange(session->pending_clips, {});
        key = session_id ? session_id : session->session_id;
        number = session_number.value_or(session->session_count);
    }
    auto tasks = co_await state->upload_tasks.lock();
    // operator[] creates the entry for a number not yet seen. Finished handles are pruned first,
    // so the vector does not grow without limit over a long session.
    auto& handles = (*tasks)[number];
    prune_finished_uploads(handles);
    for (auto& clip : clips) {
        handles.push_back(
            spawn_task(state->executor, clip_upload_task(std::move(clip), key, state)));
    }
    // clips still has its original size after the loop: moving the paths leaves the elements in
    // place.
    co_return clips.size();
}

void prune_finished_uploads(std::vector<TaskHandle<void>>& handles) {
    std::erase_if(handles, [](const TaskHandle<void>& h) { return h.done(); });
}

boost::asio::awaitable<void> clip_upload_task(std::filesystem::path clip,
                                              std::optional<std::string> session_id,
                                              std::shared_ptr<AppState> state) {
    // The path is OBS's word: checked on the opened file before anything is sent.
    ClipReportEntry entry =
        co_await upload_clip(*state, std::move(clip), std::move(session_id), ClipOrigin::Saved);
    {
        auto report = co_await state->last_report.lock();
        // The entry is appended before being emitted, so a report built at session close includes
        // it.
        report->push_back(entry);
    }
    emit_clip_report(*state, entry);
}

void emit_clip_report(AppState& state, const ClipReportEntry& entry) {
    auto handle = state.app_handle.get();
    if (!handle) {
        return;
    }
    auto sent = handle->emit("clip-report-ready", write_clip_report_entry(entry));
    if (!sent) {
        log::err(fmt::format("[session] no se pudo notificar a la UI del clip: {}", sent.error()));
    }
}

}  // namespace cq
