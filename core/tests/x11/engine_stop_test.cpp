/*
 * Runs the engine-stop coroutines against real child processes, checking what they print and
 * whether the process ends. The cases cover a fake-windows helper that closes on request or
 * ignores it, an already exited /bin/true, and a windowless /bin/sleep facing a display that never
 * answers. stop_engine additionally works through AppState's stored process, which it stops once
 * and then empties. Each case captures stdout and stderr around test::run_sync: a clean close must
 * print its line with the pid on stdout, a forced one on stderr.
 */
#include "capture/engine_stop.hpp"
#include "fakes/silent_display.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_windows.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace cq {
namespace {

// A fake-windows child of ours, waited for until its windows are viewable.
std::shared_ptr<ChildProcess> start_windows(std::vector<std::string> args, int expect_visible) {
    // Spawns fake-windows with CQ_BIN_DIR as working directory, then polls every 20 ms until
    // expect_visible windows of that pid are visible or 10 s pass. The child is returned either
    // way; a failed spawn gives nullptr after a non-fatal failure.
    auto child = ChildProcess::spawn(fs::path(CQ_BIN_DIR) / "fake-windows", args, CQ_BIN_DIR);
    EXPECT_TRUE(child.has_value());
    if (!child) {
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        WindowSearch s{static_cast<std::uint32_t>((*child)->pid()), {}};
        collect_visible_windows(s);
        if (static_cast<int>(s.windows.size()) >= expect_visible ||
            std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return *child;
}

struct Output {
    std::string out;
    std::string err;
};

// Runs f with both stdout and stderr captured and returns the two texts, so a test can check which
// stream the stop message went to.
template <class F>
Output capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(EngineStop, EngineThatClosesWhenAskedEndsCleanly) {
    auto child = start_windows({"--visible", "1", "--hidden", "1"}, 1);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    // keep is a second reference so has_exited can still be checked after the stop has been handed
    // child.
    auto keep = child;
    auto o = capture([&] { test::run_sync(stop_engine_process(child)); });
    EXPECT_EQ(o.out,
              fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})\n", pid));
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(keep->has_exited().value());
}

TEST(EngineStop, EngineThatIgnoresTheRequestIsKilledAfterFiveSeconds) {
    auto child = start_windows({"--visible", "1", "--ignore-close"}, 1);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    auto keep = child;
    auto start = std::chrono::steady_clock::now();
    auto o = capture([&] { test::run_sync(stop_engine_process(child)); });
    // The forced path takes at least the five-second wait and prints nothing on stdout. The
    // missing /proc entry shows the killed process was also reaped.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, fmt::format("[capture] el motor de captura empaquetado (pid {}) no respondió "
                                 "a tiempo; forzando cierre\n",
                                 pid));
    EXPECT_TRUE(keep->has_exited().value());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(EngineStop, CrashedEngineCountsAsClosedAtOnce) {
    auto child = ChildProcess::spawn("/bin/true", {}, "/");
    ASSERT_TRUE(child.has_value());
    // Waits until /bin/true has exited; value_or(true) also ends the loop if the exit state cannot
    // be read. A process already gone is then reported as a clean close.
    while (!(*child)->has_exited().value_or(true)) {
        std::this_thread::sleep_for(5ms);
    }
    pid_t pid = (*child)->pid();
    auto o = capture([&] { test::run_sync(stop_engine_process(*child)); });
    EXPECT_EQ(o.out,
              fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})\n", pid));
}

TEST(EngineStop, ExitStepStopsTheStoredEngineOnce) {
    Runtime rt(2);
    auto state = std::make_shared<AppState>(rt, std::nullopt);
    // With no stored process the exit step prints nothing.
    auto none = capture([&] { test::run_sync(stop_engine(state)); });
    EXPECT_EQ(none.out + none.err, "");

    auto child = start_windows({"--visible", "1"}, 1);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    *state->engine_process.lock_blocking() = child;
    // Dropping the local reference leaves state's slot holding the child. The first stop closes it
    // and empties the slot, so the second stop again prints nothing.
    child.reset();
    auto first = capture([&] { test::run_sync(stop_engine(state)); });
    EXPECT_EQ(first.out,
              fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})\n", pid));
    EXPECT_EQ(*state->engine_process.lock_blocking(), nullptr);
    auto second = capture([&] { test::run_sync(stop_engine(state)); });
    EXPECT_EQ(second.out + second.err, "");
}

TEST(EngineStop, DisplayThatNeverAnswersDoesNotHoldThePoliteClose) {
    // sleep has no windows to close, and SilentDisplay must be listening first so the stop's X11
    // exchange meets a display that never replies.
    auto child = ChildProcess::spawn("/bin/sleep", {"60"}, "/");
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    auto keep = *child;
    test::SilentDisplay display;
    ASSERT_TRUE(display.listening());
    auto start = std::chrono::steady_clock::now();
    auto o = capture([&] { test::run_sync(stop_engine_process(*child)); });
    auto took = std::chrono::steady_clock::now() - start;
    // No window found within the exchange's limit, then the usual 5 s and the forced close.
    EXPECT_LT(took, ENGINE_CLOSE_GRACE + X11_EXCHANGE_LIMIT + 3s);
    EXPECT_EQ(o.err, fmt::format("[capture] el motor de captura empaquetado (pid {}) no respondió "
                                 "a tiempo; forzando cierre\n",
                                 pid));
    EXPECT_TRUE(keep->has_exited().value());
}

}  // namespace
}  // namespace cq
