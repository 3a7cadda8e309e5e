/*
 * Runs ChildProcess, the X11 window helpers and executable_dir against real processes, with
 * /bin/sh, /bin/true and /bin/sleep as children. Each test spawns through ChildProcess::spawn and
 * watches the result from outside, through files the child writes, /proc entries and waitpid. A
 * /proc entry that outlives a finished child marks it as a zombie nobody has reaped yet, and its
 * disappearance marks the reaping. The platform tests check that the window calls do nothing
 * without DISPLAY, and that the resource folder holds this test binary.
 */
#include "platform/child_process.hpp"
#include "platform/resource_dir.hpp"
#include "platform/x11_windows.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace cq {
namespace {

// Polls `cond` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& cond) {
    // Checks once more after the deadline, so a condition that turned true during the last sleep
    // still counts.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

bool proc_exists(pid_t pid) {
    // A zombie keeps its /proc entry, so this tells an unreaped finished child from a reaped one.
    return fs::exists(fs::path("/proc") / std::to_string(pid));
}

// Kills a child a failed test left running.
struct KillOnExit {
    std::shared_ptr<ChildProcess> child;
    ~KillOnExit() {
        if (child) {
            child->kill_and_wait();
        }
    }
};

TEST(ChildProcess, StartsWithArgumentsAndWorkingFolder) {
    test::TempDir dir;
    auto child = ChildProcess::spawn(
        "/bin/sh",
        {"-c", "pwd > out.txt; printf '%s\\n' \"$@\" >> out.txt", "sh", "a b", "--multi"},
        dir.path());
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(eventually([&] { return (*child)->has_exited().value_or(false); }));
    EXPECT_EQ(test::read_file(dir.path() / "out.txt"), dir.path().string() + "\na b\n--multi\n");
}

TEST(ChildProcess, CreationFailuresAreReported) {
    test::TempDir dir;
    auto missing_exe = ChildProcess::spawn(dir.path() / "nope", {}, dir.path());
    ASSERT_FALSE(missing_exe.has_value());
    // A missing executable and a missing working folder both come back as ENOENT.
    EXPECT_EQ(missing_exe.error().value(), ENOENT);
    auto missing_dir = ChildProcess::spawn("/bin/true", {}, dir.path() / "nope");
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().value(), ENOENT);
}

TEST(ChildProcess, ExitQueryNeitherWaitsNorReaps) {
    test::TempDir dir;
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exit 3"}, dir.path());
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    ASSERT_TRUE(eventually([&] { return (*child)->has_exited().value_or(false); }));
    // Asked again: the answer holds and the pid is still ours (a zombie, not reused).
    EXPECT_TRUE((*child)->has_exited().value());
    EXPECT_TRUE(proc_exists(pid));
    child->reset();
    EXPECT_TRUE(eventually([&] { return !proc_exists(pid); }));
}

TEST(ChildProcess, ExitQueryLeavesOtherChildrenAlone) {
    pid_t foreign = fork();
    ASSERT_GE(foreign, 0);
    if (foreign == 0) {
        _exit(0);
    }
    siginfo_t info{};
    // WNOWAIT leaves the foreign child a zombie. The waitpid below returning its pid then shows
    // the exit query did not reap it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(foreign), &info, WEXITED | WNOWAIT), 0);

    test::TempDir dir;
    auto child = ChildProcess::spawn("/bin/sleep", {"30"}, dir.path());
    ASSERT_TRUE(child.has_value());
    KillOnExit guard{*child};
    EXPECT_FALSE((*child)->has_exited().value());
    int status = 0;
    EXPECT_EQ(waitpid(foreign, &status, WNOHANG), foreign);
}

TEST(ChildProcess, KillEndsAndReapsTheChild) {
    test::TempDir dir;
    auto child = ChildProcess::spawn("/bin/sleep", {"30"}, dir.path());
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    EXPECT_FALSE((*child)->has_exited().value());
    (*child)->kill_and_wait();
    EXPECT_TRUE((*child)->has_exited().value());
    EXPECT_FALSE(proc_exists(pid));
    (*child)->kill_and_wait();  // a second call touches nothing
}

TEST(ChildProcess, DroppedRunningChildIsReapedWhenItEnds) {
    test::TempDir dir;
    auto child = ChildProcess::spawn("/bin/sleep", {"30"}, dir.path());
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    child->reset();  // dropping does not stop it
    EXPECT_TRUE(proc_exists(pid));
    int status = 0;
    // A result of 0 means the dropped child is still running and unreaped. Its /proc entry
    // vanishing after SIGKILL shows it is reaped once it ends.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !proc_exists(pid); }));
}

TEST(Platform, NoDisplayMeansNoWindows) {
    const char* old = getenv("DISPLAY");
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    WindowSearch search{static_cast<std::uint32_t>(getpid()), {}};
    collect_windows(search);
    collect_visible_windows(search);
    EXPECT_TRUE(search.windows.empty());
    // With no display, hiding or closing a window id must simply return.
    hide_window(1);
    close_window(1);
    if (old) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

TEST(Platform, ResourceFolderIsTheExecutablesFolder) {
    auto dir = executable_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fs::exists(*dir / "child_process_test"));
}

}  // namespace
}  // namespace cq
