#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace cq {

// A process this program started. Dropping it never stops the process; a process that still
// runs then is reaped in the background once it ends, so no zombie is left behind.
class ChildProcess {
  public:
    // Starts `exe` with `args` (argv[0] is the executable's path) in `working_dir`, with the
    // program's environment and standard streams. Fails only when the process cannot be created.
    static std::expected<std::shared_ptr<ChildProcess>, std::error_code> spawn(
        const std::filesystem::path& exe, const std::vector<std::string>& args,
        const std::filesystem::path& working_dir);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Asks without waiting and without reaping whether the process has exited.
    std::expected<bool, std::error_code> has_exited();

    // SIGKILL to our own child, then a blocking reap. Errors are ignored.
    void kill_and_wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_;
    std::mutex mu_;
    // Once reaped, the pid may belong to someone else: never touch it again.
    bool reaped_ = false;
};

}  // namespace cq
