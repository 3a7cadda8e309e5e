/*
 * Implements saving a clip into the video folder, uploading a video the user chose, and three
 * commands that drive the session machine. Each registered body takes its named text argument from
 * CommandArgs and hands it to a plain function, so the checks and work can run without the table.
 * Failures come back as unexpected texts, not exceptions.
 */
#include "app/session_commands.hpp"

#include "backend/clip_name.hpp"
#include "backend/clip_upload.hpp"
#include "game/session_effects.hpp"
#include "game/upload_tasks.hpp"
#include "state/folders.hpp"
#include "state/session_machine.hpp"
#include "state/utf8_text.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace cq {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Empty names and any '/' or '\' are refused first; the rest must iterate as exactly one path
// element, so "clip.mp4" passes and "a/b" never reaches the iteration.
bool is_single_component(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    fs::path p(name);
    return std::distance(p.begin(), p.end()) == 1;
}

}  // namespace

CommandResult save_clip(const std::string& clip_name) {
    if (!is_single_component(clip_name) || clip_name.find('\0') != std::string::npos) {
        return std::unexpected(fmt::format("nombre de clip no válido: {}", clip_name));
    }
    auto clips = clips_dir();
    if (!clips) {
        return std::unexpected(clips.error());
    }
    auto videos = video_dir();
    if (!videos) {
        return std::unexpected(videos.error());
    }
    auto copy = copy_clip_into_folder(*clips / clip_name, *videos);
    if (!copy) {
        return std::unexpected(copy.error());
    }
    return Json(utf8_lossy(copy->string()));
}

std::expected<void, std::string> check_video_extension(const std::string& path) {
    struct stat st {};
    // The NUL check comes first because c_str() would end the name at the first NUL and stat would
    // test a shorter path; a directory or other non-regular file gets the same "does not exist"
    // text.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        return std::unexpected(fmt::format("el fichero no existe: {}", path));
    }
    if (!has_video_extension(fs::path(path))) {
        return std::unexpected(fmt::format("extensión de vídeo no soportada: {}", path));
    }
    return {};
}

asio::awaitable<CommandResult> upload_manual_clip(std::shared_ptr<AppState> state,
                                                  std::string path) {
    auto checked = check_video_extension(path);
    if (!checked) {
        co_return std::unexpected(checked.error());
    }
    // The command answers null once the upload is done; its outcome reaches the page only through
    // the entry pushed and emitted below.
    ClipReportEntry entry = co_await upload_clip(*state, fs::path(path), std::nullopt);
    {
        auto report = co_await state->last_report.lock();
        report->push_back(entry);
    }
    emit_clip_report(*state, entry);
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> simulate(std::shared_ptr<AppState> state, SessionEvent event) {
    std::vector<Action> actions = co_await feed_session_event(*state, event);
    co_await run_session_effects(state, std::move(actions));
    co_return Json(nullptr);
}

namespace {

asio::awaitable<CommandResult> save_clip_body(std::shared_ptr<AppState>, CommandArgs args) {
    co_return save_clip(args.text("clipName"));
}

asio::awaitable<CommandResult> upload_manual_clip_body(std::shared_ptr<AppState> state,
                                                       CommandArgs args) {
    co_return co_await upload_manual_clip(std::move(state), args.text("path"));
}

// Not a coroutine itself: it returns simulate's awaitable directly. The event is a template
// argument, so each simulation command gets its own function with the table's body signature.
template <SessionEvent Event>
asio::awaitable<CommandResult> simulate_body(std::shared_ptr<AppState> state, CommandArgs) {
    return simulate(std::move(state), Event);
}

}  // namespace

void register_session_commands(CommandTable& table) {
    table.add("save_clip", {{"clipName", ArgType::Text}}, &save_clip_body);
    table.add("upload_manual_clip", {{"path", ArgType::Text}}, &upload_manual_clip_body);
    table.add("simulate_match_start", {}, &simulate_body<SessionEvent::MatchStart>);
    table.add("simulate_error_event", {}, &simulate_body<SessionEvent::ErrorEvent>);
    table.add("simulate_manual_end", {}, &simulate_body<SessionEvent::ManualEnd>);
}

}  // namespace cq
