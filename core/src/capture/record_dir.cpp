/*
 * Moves OBS's recording folder to the clips folder for a run and gives it back at exit. With the
 * user's own OBS, point_recording_to_clips first learns the folder OBS had, under the
 * original_record_dir lock, and records it in a file under the data folder. restore_recording_dir
 * takes that remembered folder out and sends it back through the obs_client, whose lock it waits
 * for only a bounded time. It forgets the file only on success and then deletes unsaved clips.
 */
#include "capture/record_dir.hpp"

#include "app/folders.hpp"
#include "app/record_dir_file.hpp"
#include "app/utf8_text.hpp"
#include "capture/time_limit.hpp"
#include "runtime/logger.hpp"

#include <fmt/format.h>

#include <optional>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace cq {

namespace {

// A path as text for logs and for OBS; what is not UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& p) {
    return utf8_lossy(p.string());
}

// The reason data_base_dir gives for failing is dropped, because callers only need to know whether
// a base folder exists.
std::optional<fs::path> data_base_or_none() {
    auto base = data_base_dir();
    if (!base) {
        return std::nullopt;
    }
    return *base;
}

// Learns the user's own folder once per run; the caller holds the `original_record_dir` lock.
asio::awaitable<void> learn_users_folder(ObsClient& client, std::optional<std::string>& remembered,
                                         const fs::path& clips) {
    auto base = data_base_or_none();
    auto current = co_await get_record_dir(client);
    if (!current) {
        log::err(fmt::format("[capture] no se pudo leer el directorio de grabación de OBS: {}",
                             current.error().text()));
        // When OBS cannot be asked, a folder saved by an earlier run is the only source.
        if (base) {
            remembered = load_original_record_dir(*base);
        }
        co_return;
    }
    // Without a base folder nothing can be saved, so the folder read from OBS is not remembered
    // and will not be given back.
    if (!base) {
        co_return;
    }
    if (save_original_record_dir(*base, clips, *current)) {
        // Remembered only once it has been written to the file, so the memory and the file agree.
        remembered = std::move(*current);
        co_return;
    }
    // OBS already records into the clips folder (an earlier run did not give the folder back),
    // or the file could not be written: only a folder saved earlier can be trusted.
    remembered = load_original_record_dir(*base);
    if (remembered) {
        log::out(fmt::format(
            "[capture] OBS venía apuntando a la carpeta de clips (cierre sucio anterior); se "
            "recupera {} como directorio del usuario",
            *remembered));
    }
}

// Takes the client by shared_ptr value so it stays alive for the whole request, even if the slot
// is emptied meanwhile.
asio::awaitable<std::expected<void, ObsError>> set_record_dir_holding(
    std::shared_ptr<ObsClient> client, std::string folder) {
    co_return co_await set_record_dir(*client, std::move(folder));
}

asio::awaitable<std::optional<Guarded<std::shared_ptr<ObsClient>>::Locked>> lock_obs_client(
    AppState& state) {
    co_return co_await state.obs_client.lock();
}

}  // namespace

asio::awaitable<std::expected<std::string, ObsError>> get_record_dir(ObsClient& client) {
    auto answer = co_await client.send_request("GetRecordDirectory");
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    // Any answer that is not an object with a string recordDirectory is unreadable.
    if (!answer->is_object() || !answer->contains("recordDirectory") ||
        !(*answer)["recordDirectory"].is_string()) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::AnswerUnreadable));
    }
    co_return (*answer)["recordDirectory"].get<std::string>();
}

asio::awaitable<std::expected<void, ObsError>> set_record_dir(ObsClient& client,
                                                              std::string folder) {
    Json data = Json::object();
    data["recordDirectory"] = std::move(folder);
    auto answer = co_await client.send_request("SetRecordDirectory", std::move(data));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    // Success is a null answer or an empty object; anything carrying data is refused.
    if (!answer->is_null() && !(answer->is_object() && answer->empty())) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::AnswerUnreadable));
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
        auto remembered = co_await state.original_record_dir.lock();
        // Learned only while nothing is remembered, so OBS is asked once per run and later calls
        // keep the first folder learned.
        if (!*remembered) {
            co_await learn_users_folder(client, *remembered, *clips);
        }
    }
    const std::string clips_text = path_text(*clips);
    // Sent after the learning step, so the folder read above is still the one OBS had before this
    // call.
    if (auto r = co_await set_record_dir(client, clips_text); r) {
        log::out(fmt::format("[capture] OBS grabará los clips en {}", clips_text));
    } else {
        log::err(
            fmt::format("[capture] no se pudo apuntar OBS a {}: {}", clips_text, r.error().text()));
    }
}

asio::awaitable<void> restore_recording_dir(std::shared_ptr<AppState> state) {
    std::optional<std::string> folder;
    {
        auto remembered = co_await state->original_record_dir.lock();
        // exchange leaves the memory empty, so a second call finds nothing to give back.
        folder = std::exchange(*remembered, std::nullopt);
    }
    if (folder) {
        // A task holding the connection is waited for, but not for ever.
        auto slot =
            co_await run_with_time_limit(RECORD_DIR_RESTORE_LOCK_WAIT, lock_obs_client(*state));
        // Null when the wait ran out, no lock was given or the slot holds no client. slot stays in
        // scope, so the lock is held through the request below.
        std::shared_ptr<ObsClient> client = slot && *slot ? ***slot : nullptr;
        if (client) {
            auto outcome = co_await run_with_time_limit(RECORD_DIR_RESTORE_LIMIT,
                                                        set_record_dir_holding(client, *folder));
            if (!outcome) {
                log::err(fmt::format(
                    "[capture] OBS no respondió al devolver el directorio de grabación a {}; se "
                    "deja como está",
                    *folder));
            } else if (!*outcome) {
                log::err(fmt::format(
                    "[capture] no se pudo devolver el directorio de grabación de OBS a {}: {}",
                    *folder, outcome->error().text()));
            } else {
                log::out(
                    fmt::format("[capture] directorio de grabación de OBS devuelto a {}", *folder));
                // The file is forgotten only after OBS accepts the folder; on a timeout or refusal
                // it stays, so a later run can load it back.
                if (auto base = data_base_or_none()) {
                    forget_original_record_dir(*base);
                }
            }
        }
    }
    // Runs whether or not a folder was remembered or given back.
    delete_unsaved_clips();
}

void delete_unsaved_clips() {
    auto clips = clips_dir();
    if (!clips) {
        return;
    }
    auto n = empty_dir_files(*clips);
    if (n >= 1) {
        log::out(
            fmt::format("[clips] {} clip(s) sin guardar borrados de {}", n, path_text(*clips)));
    }
}

}  // namespace cq
