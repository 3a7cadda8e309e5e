#include "platform/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace cq {

namespace {

std::error_code errno_code(int e) {
    return {e, std::generic_category()};
}

// Blocks until our child `pid` ends and reaps it.
void reap_blocking(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&fa_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::filesystem::path& working_dir) {
    SpawnActions actions;
    if (!actions.ok()) {
        return std::unexpected(errno_code(ENOMEM));
    }
    if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());
        rc != 0) {
        return std::unexpected(errno_code(rc));
    }
    // The engine gets the standard streams only: an inherited socket (a listening one above
    // all) would outlive our own use of it.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
        return std::unexpected(errno_code(rc));
    }
    std::string exe_text = exe.string();
    std::vector<char*> argv;
    argv.push_back(exe_text.data());
    std::vector<std::string> owned(args);
    for (auto& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed chdir or exec as the result here, not as a child that exits 127.
    if (int rc = posix_spawn(&pid, exe_text.c_str(), actions.get(), nullptr, argv.data(), environ);
        rc != 0) {
        return std::unexpected(errno_code(rc));
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
    std::lock_guard lk(mu_);
    if (reaped_) {
        return;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
        // Still running: someone must reap it when it ends.
        std::thread([pid = pid_] { reap_blocking(pid); }).detach();
    }
}

std::expected<bool, std::error_code> ChildProcess::has_exited() {
    std::lock_guard lk(mu_);
    if (reaped_) {
        return true;
    }
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT leaves the process waitable, so the pid stays ours until we reap it.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::unexpected(errno_code(errno));
    }
    return info.si_pid == pid_;
}

void ChildProcess::kill_and_wait() {
    std::lock_guard lk(mu_);
    if (reaped_) {
        return;
    }
    kill(pid_, SIGKILL);
    reap_blocking(pid_);
    reaped_ = true;
}

}  // namespace cq
