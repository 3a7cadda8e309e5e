#include "capture/recording_folder.hpp"

#include "capture/obs_config.hpp"
#include "capture/time_limit.hpp"
#include "platform/regular_file.hpp"
#include "runtime/logger.hpp"
#include "state/clips_cleanup.hpp"
#include "state/folders.hpp"
#include "state/record_dir_file.hpp"
#include "state/utf8_text.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace cq {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Paths are printed and sent as text; what is not valid Unicode becomes U+FFFD.
std::string path_text(const fs::path& p) {
    return utf8_lossy(p.native());
}

std::optional<fs::path> data_base() {
    auto base = data_base_dir();
    if (!base) {
        return std::nullopt;
    }
    return *base;
}

// Learns the user's own folder into `remembered` (empty on entry). Arguments of awaited calls
// are named locals: g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<void> learn_users_folder(ObsClient& client, std::optional<std::string>& remembered,
                                         const fs::path& clips) {
    std::optional<fs::path> base = data_base();
    auto current = co_await get_record_dir(client);
    if (!current) {
        log::err("[capture] no se pudo leer el directorio de grabación de OBS: {}",
                 current.error().text());
        if (base) {
            remembered = load_original_record_dir(*base);
        }
        co_return;
    }
    if (!base) {
        co_return;
    }
    if (save_original_record_dir(*base, clips, *current)) {
        remembered = std::move(*current);
        co_return;
    }
    // OBS already records into the clips folder (an earlier run ended without giving the
    // folder back) or the file could not be written: only a saved folder can be trusted.
    remembered = load_original_record_dir(*base);
    if (remembered) {
        log::out(
            fmt::format("[capture] OBS venía apuntando a la carpeta de clips (cierre sucio "
                        "anterior); se recupera {} como directorio del usuario",
                        *remembered));
    }
}

// A request cut off at the time limit is cancelled with the wait.
asio::awaitable<std::expected<void, ObsError>> set_record_dir_owned(
    std::shared_ptr<ObsClient> client, std::string folder) {
    co_return co_await set_record_dir(*client, std::move(folder));
}

asio::awaitable<void> give_back(std::shared_ptr<AppState> state, const std::string& folder) {
    auto held = co_await state->obs_client.lock_within(kRestoreClientLockWait);
    // A lock that does not come in time is handled like an empty slot.
    if (!held || !**held) {
        co_return;
    }
    std::shared_ptr<ObsClient> client = **held;
    auto set_work = set_record_dir_owned(client, folder);
    auto outcome = co_await run_with_time_limit(kRestoreRecordDirLimit, std::move(set_work));
    if (!outcome) {
        log::err(
            fmt::format("[capture] OBS no respondió al devolver el directorio de grabación "
                        "a {}; se deja como está",
                        folder));
    } else if (!*outcome) {
        log::err(
            "[capture] no se pudo devolver el directorio de grabación de OBS a "
            "{}: {}",
            folder, outcome->error().text());
    } else {
        log::out(fmt::format("[capture] directorio de grabación de OBS devuelto a {}", folder));
        if (auto base = data_base()) {
            forget_original_record_dir(*base);
        }
    }
}

}  // namespace

asio::awaitable<std::expected<std::string, ObsError>> get_record_dir(ObsClient& client) {
    std::string request = "GetRecordDirectory";
    auto answer = co_await client.send_request(std::move(request));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    auto dir = answer->is_object() ? answer->find("recordDirectory") : answer->end();
    if (!answer->is_object() || dir == answer->end() || !dir->is_string()) {
        co_return std::unexpected(
            ObsError::make(ObsErrorKind::AnswerUnreadable, "no recordDirectory text"));
    }
    // No folder has a longer path: nothing of such an answer is kept, compared or written.
    auto& text = dir->get_ref<std::string&>();
    if (text.size() > kLongestPath) {
        co_return std::unexpected(ObsError::make(
            ObsErrorKind::AnswerUnreadable,
            fmt::format("recordDirectory of {} bytes, more than any path", text.size())));
    }
    co_return std::move(text);
}

asio::awaitable<std::expected<void, ObsError>> set_record_dir(ObsClient& client,
                                                              std::string folder) {
    std::string request = "SetRecordDirectory";
    std::optional<Json> data = Json{{"recordDirectory", std::move(folder)}};
    auto answer = co_await client.send_request(std::move(request), std::move(data));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    if (!answer->is_null()) {
        co_return std::unexpected(
            ObsError::make(ObsErrorKind::AnswerUnreadable, "unexpected response data"));
    }
    co_return std::expected<void, ObsError>{};
}

asio::awaitable<void> point_recording_to_clips(ObsClient& client, AppState& state, bool users_obs) {
    auto clips = clips_dir();
    if (!clips) {
        log::err(
            fmt::format("[capture] no se pudo preparar la carpeta de clips: {}", clips.error()));
        co_return;
    }
    if (users_obs) {
        // Held through the round trip and the file work, released before pointing OBS.
        auto remembered = co_await state.original_record_dir.lock();
        if (!*remembered) {
            co_await learn_users_folder(client, *remembered, *clips);
        }
    }
    std::string clips_text = path_text(*clips);
    std::string folder = clips_text;
    auto pointed = co_await set_record_dir(client, std::move(folder));
    if (pointed) {
        log::out(fmt::format("[capture] OBS grabará los clips en {}", clips_text));
    } else {
        log::err("[capture] no se pudo apuntar OBS a {}: {}", clips_text, pointed.error().text());
    }
}

asio::awaitable<void> restore_recording_dir(std::shared_ptr<AppState> state) {
    std::optional<std::string> folder;
    {
        // Bounded like the client's lock: a hand-over waiting on OBS holds this one through its
        // request. Not obtained in time: as if nothing were remembered (the file stays).
        auto remembered = co_await state->original_record_dir.lock_within(kRestoreClientLockWait);
        if (remembered) {
            folder = std::exchange(**remembered, std::nullopt);
        }
    }
    if (folder) {
        co_await give_back(state, *folder);
    }
    auto clips = clips_dir();
    if (!clips) {
        co_return;
    }
    // With the user's own OBS only the clips this run saved may go.
    std::uint64_t deleted = co_await empty_clips_folder(*state, external_obs_configured());
    if (deleted >= 1) {
        log::out(fmt::format("[clips] {} clip(s) sin guardar borrados de {}", deleted,
                             path_text(*clips)));
    }
}

}  // namespace cq
