// Functions handed from worker threads to the GUI main loop: they run there, and under
// ThreadSanitizer the hand-over orders the worker's writes before them, while a write the worker
// makes after it is still reported as a race.
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace cq {
namespace {

#ifdef __SANITIZE_THREAD__
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

struct Outcome {
    int status = -1;  // the exit code; -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// Runs bin/main-thread-check in `mode`, its sanitizer reports written to its own stderr and the
// first of them ending it.
Outcome run_check(const std::string& mode) {
    test::TempDir dir;
    const auto out = (dir.path() / "out").string();
    const auto err = (dir.path() / "err").string();
    std::vector<std::string> env;
    std::string tsan = "TSAN_OPTIONS=";
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        if (kv.starts_with("TSAN_OPTIONS=")) {
            tsan = kv + ":";
        } else {
            env.push_back(kv);
        }
    }
    env.push_back(tsan + "halt_on_error=1:log_path=stderr");
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string program = std::string(CQ_BIN_DIR) + "/main-thread-check";
    std::vector<char*> argv{program.data(), const_cast<char*>(mode.c_str()), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Outcome o;
    if (rc != 0) {
        o.err = "cannot start " + program;
        return o;
    }
    const auto end = std::chrono::steady_clock::now() + test::scaled(120s);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(st)) {
        o.status = WEXITSTATUS(st);
    }
    o.out = test::read_file(out);
    o.err = test::read_file(err);
    return o;
}

TEST(MainThreadHandOver, EveryFunctionRunsOnTheMainLoopAfterItsWorkersWrites) {
    const auto o = run_check("ordered");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "[check] ran 20000, wrong 0\n") << o.err;
    EXPECT_EQ(o.err.find("ThreadSanitizer"), std::string::npos) << o.err;
}

TEST(MainThreadHandOver, AWriteAfterTheHandOverIsStillARace) {
    if (!kThreadSanitizer) {
        GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    }
    const auto o = run_check("racy");
    EXPECT_NE(o.status, 0) << o.out;
    EXPECT_NE(o.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("write_after_hand_over"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("read_after_hand_over"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace cq
