#pragma once

#include "runtime/awaitable_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "state/app_handle.hpp"
#include "state/capture_status.hpp"
#include "state/clip_report.hpp"
#include "state/command_memory.hpp"
#include "state/session.hpp"
#include "state/session_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cq {

class ObsClient;     // capture/obs_client.hpp
class ChildProcess;  // platform/child_process.hpp

// A cell written once; later attempts are ignored and their value dropped.
template <class T>
class OnceCell {
  public:
    // True when this call set the value.
    bool set(std::shared_ptr<T> v) {
        std::lock_guard lk(mu_);
        if (value_) {
            return false;
        }
        value_ = std::move(v);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        return value_;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

// The one shared application state. Each part sits behind its own awaitable mutex; lock order:
// `obs_client` outermost, then one of the others at a time; `session_state` is released before
// `upload_tasks` is taken; `engine_lock` before `engine_process`.
struct AppState {
    AppState(Runtime& runtime, std::optional<Session> stored_session)
        : executor(runtime.executor()),
          blocking_pool(runtime.blocking_pool()),
          http(runtime.http()),
          auth_session(std::move(stored_session)) {}

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Where tasks run, where blocking file work goes, and what sends HTTP requests.
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool& blocking_pool;
    http::Transfers& http;

    Guarded<SessionState> session_state;
    Guarded<std::shared_ptr<ObsClient>> obs_client;
    Guarded<CaptureStatus> capture_status;
    Guarded<std::optional<Session>> auth_session;
    Guarded<std::vector<ClipReportEntry>> last_report;
    Guarded<std::map<std::uint64_t, std::vector<TaskHandle<void>>>> upload_tasks;
    Guarded<std::optional<std::string>> original_record_dir;
    Guarded<std::shared_ptr<ChildProcess>> engine_process;
    AwaitableMutex engine_lock;
    // Set once when the exit steps begin: no engine is started after that. Read and acted on
    // under `engine_process`.
    std::atomic<bool> engine_launches_closed{false};
    OnceCell<AppHandle> app_handle;
    // The replay clips OBS reported as saved in this run: with the user's own OBS only these may
    // be deleted from the clips folder. Held alone, or inside `obs_client`.
    Guarded<std::vector<std::filesystem::path>> saved_clips;
    // Serialises sign-ins over the session file write and the swap of `auth_session`.
    AwaitableMutex sign_in_lock;
    // What the commands in flight hold, whichever road they came in by.
    CommandMemory command_memory;
};

}  // namespace cq
