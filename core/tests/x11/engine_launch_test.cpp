// The packaged engine's launch, first-run restart and reuse, with the fake engine on port 4460
// (this program runs in a private network namespace under its own X server).
#include "capture/engine_connection.hpp"
#include "capture/engine_preparation.hpp"
#include "capture/engine_stop.hpp"
#include "fakes/x11_map_log.hpp"
#include "platform/x11_windows.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sstream>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace cq {
namespace {

// AppHandle for the fixture. emit accepts and drops every event, and resource_dir reports tmp/app,
// the folder under which SetUp builds resources/capture-engine.
class TestHandle : public AppHandle {
  public:
    explicit TestHandle(fs::path dir) : dir_(std::move(dir)) {}
    std::expected<void, std::string> emit(std::string_view, const Json&) override { return {}; }
    fs::path resource_dir() const override { return dir_; }

  private:
    fs::path dir_;
};

// Parses a JSON-lines log from the fake engine into one value per line. A log that does not exist
// yet, as before any launch, gives an empty list.
std::vector<Json> read_lines(const fs::path& p) {
    std::vector<Json> out;
    if (!fs::exists(p)) {
        return out;
    }
    std::istringstream in(test::read_file(p));
    for (std::string line; std::getline(in, line);) {
        out.push_back(Json::parse(line));
    }
    return out;
}

class EngineLaunch : public ::testing::Test {
  protected:
    // Skips when ENGINE_PORT is already bound. Otherwise it clears the OBS_WS_* variables and
    // points CORVANTIQUELL_DATA_DIR at tmp/data, all before AppState is built.
    void SetUp() override {
        if (!test::port_free(ENGINE_PORT)) {
            GTEST_SKIP() << "port 4460 is taken here (no private network namespace)";
        }
        unsetenv("OBS_WS_HOST");
        unsetenv("OBS_WS_PORT");
        unsetenv("OBS_WS_PASSWORD");
        setenv("CORVANTIQUELL_DATA_DIR", (tmp.path() / "data").c_str(), 1);
        fs::create_directories(packaged / "bin" / "64bit");
        fs::path exe = packaged / "bin" / "64bit" / "cqengine.exe";
        // The packaged cqengine.exe is a shell script that execs the fake engine with the same
        // arguments, so the logged argv is exactly what the launcher passed. Mode 0755 makes it
        // runnable; UnstartableEngineReportsTheSystemError drops it to 0644.
        test::write_file(exe, fmt::format("#!/bin/sh\nexec '{}/fake-engine' \"$@\"\n", CQ_BIN_DIR));
        fs::permissions(exe, fs::perms(0755));
        state = std::make_shared<AppState>(rt, std::nullopt);
    }
    // state stays null when SetUp skipped, hence the check. Any stored engine process is killed
    // and waited for so none outlives the test.
    void TearDown() override {
        if (state) {
            if (auto child = *state->engine_process.lock_blocking()) {
                child->kill_and_wait();
            }
        }
    }
    // Writes the fake engine's switches (ignore_close, never_listen, map and listen delays) beside
    // the packaged engine. An empty object sets none of them.
    void script(const Json& j) { test::write_file(packaged / "fake-engine.json", j.dump()); }
    void give_handle() { state->app_handle.set(std::make_shared<TestHandle>(tmp.path() / "app")); }
    // Runs ensure_engine_connected on the runtime's executor and blocks on its future, so the test
    // thread waits through the whole launch and set-up.
    std::expected<std::shared_ptr<ObsClient>, std::string> connect() {
        return asio::co_spawn(rt.executor(), ensure_engine_connected(state), asio::use_future)
            .get();
    }
    std::vector<Json> runs() { return read_lines(copy / "fake-engine-runs.jsonl"); }
    // Types of the requests the fake engine logged for one pid, in log order. This keeps the first
    // run's traffic apart from the second's.
    std::vector<std::string> requests_of(int pid) {
        std::vector<std::string> out;
        for (const Json& r : read_lines(copy / "fake-engine-requests.jsonl")) {
            if (r["pid"] == pid) {
                out.push_back(r["type"]);
            }
        }
        return out;
    }
    std::size_t visible_windows(int pid) {
        WindowSearch s{static_cast<std::uint32_t>(pid), {}};
        collect_visible_windows(s);
        return s.windows.size();
    }

    test::TempDir tmp;
    fs::path packaged = tmp.path() / "app" / "resources" / "capture-engine";
    // Where the launched engine actually runs: each run's cwd must be copy/bin/64bit, and both
    // fake-engine logs are read from here.
    fs::path copy = tmp.path() / "data" / "Corvantiquell" / "engine";
    Runtime rt{4};
    std::shared_ptr<AppState> state;
};

TEST_F(EngineLaunch, FirstRunRestartsOnceThenReusesTheRunningEngine) {
    script(Json::object());
    // The handle arrives a second after the call: the call waits for it.
    std::jthread late([&] {
        std::this_thread::sleep_for(1s);
        give_handle();
    });
    // Stdout must hold exactly two lines: the restart notice and the clean close of the first
    // run's pid.
    testing::internal::CaptureStdout();
    auto client = connect();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(client.has_value()) << client.error();

    auto started = runs();
    ASSERT_EQ(started.size(), 2u);
    for (const Json& run : started) {
        EXPECT_EQ(run["cwd"], (copy / "bin" / "64bit").string());
        EXPECT_EQ(run["argv"], Json::parse(R"(["--portable","--multi","--minimize-to-tray"])"));
    }
    int first = started[0]["pid"];
    int second = started[1]["pid"];
    EXPECT_EQ(out, fmt::format("[capture] primer arranque del motor de captura: reiniciando para "
                               "aplicar el Replay Buffer\n"
                               "[capture] motor de captura empaquetado cerrado limpio (pid {})\n",
                               first));
    // The first run gets the whole nine-request set-up, ending in three SetProfileParameter calls,
    // before it is restarted. The second run gets the same count.
    EXPECT_EQ(
        requests_of(first),
        (std::vector<std::string>{"GetVersion", "GetSceneList", "GetInputKindList", "CreateScene",
                                  "CreateInput", "SetCurrentProgramScene", "SetProfileParameter",
                                  "SetProfileParameter", "SetProfileParameter"}));
    EXPECT_EQ(requests_of(second).size(), 9u);
    // The stored process is the second run, and it shows no visible window.
    EXPECT_EQ((*state->engine_process.lock_blocking())->pid(), second);
    EXPECT_EQ(visible_windows(second), 0u);

    // The restart applied the replay buffer.
    auto start = asio::co_spawn(rt.executor(), (*client)->send_request("StartReplayBuffer"),
                                asio::use_future)
                     .get();
    EXPECT_TRUE(start.has_value());

    // A later call reuses the running engine: no launch, only connection and set-up.
    auto again = connect();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(runs().size(), 2u);
    // 9 set-up requests, StartReplayBuffer, then 6: the scene now exists.
    EXPECT_EQ(requests_of(second).size(), 9u + 1u + 6u);
}

// With ignore_close the first run never exits on request, so the restart must force it. The only
// stderr line names that first pid, and the relaunch still connects.
TEST_F(EngineLaunch, EngineIgnoringTheCloseIsForcedAtTheRestart) {
    script(Json{{"ignore_close", true}});
    give_handle();
    testing::internal::CaptureStderr();
    auto client = connect();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(client.has_value()) << client.error();
    auto started = runs();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(err, fmt::format("[capture] el motor de captura empaquetado (pid {}) no respondió a "
                               "tiempo; forzando cierre\n",
                               started[0]["pid"].get<int>()));
}

// An engine that never listens makes the call fail with the fixed error text. The process stays
// stored and running, and only one run is logged, so no restart happens.
TEST_F(EngineLaunch, EngineThatNeverListensFailsAndStaysRunning) {
    script(Json{{"never_listen", true}});
    give_handle();
    auto client = connect();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "no se pudo establecer conexión con OBS");
    auto child = *state->engine_process.lock_blocking();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->has_exited().value());
    EXPECT_EQ(runs().size(), 1u);
}

// Without give_handle the call gives up after at least 3 s with APP_HANDLE_NOT_READY_TEXT, and no
// engine copy is made.
TEST_F(EngineLaunch, HandleNeverSetFailsAfterThreeSeconds) {
    auto start = std::chrono::steady_clock::now();
    auto client = connect();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), APP_HANDLE_NOT_READY_TEXT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(fs::exists(copy));
}

// With execute permission removed, the launch error carries the OS message and errno 13, and no
// process is stored.
TEST_F(EngineLaunch, UnstartableEngineReportsTheSystemError) {
    fs::permissions(packaged / "bin" / "64bit" / "cqengine.exe", fs::perms(0644));
    give_handle();
    auto client = connect();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(),
              "no se pudo lanzar el motor de captura: Permission denied (os error 13)");
    EXPECT_EQ(*state->engine_process.lock_blocking(), nullptr);
}

TEST_F(EngineLaunch, WindowMappedLateDuringTheSetUpIsHiddenAtOnce) {
    // The window appears at 1.5 s, well after the hide at 500 ms, while the set-up still waits
    // for the server (listening from 3 s on).
    script(Json{{"map_delay_ms", 1500}, {"listen_delay_ms", 3000}});
    give_handle();
    test::MapLog log;
    // MapLog must be recording before the launch so every map of both runs' windows is seen.
    ASSERT_TRUE(log.watching());
    auto client = connect();
    ASSERT_TRUE(client.has_value()) << client.error();
    auto started = runs();
    ASSERT_EQ(started.size(), 2u);
    // Each run maps exactly one window, once, and it stays mapped under 600 ms. So it was hidden
    // soon after appearing despite the late map.
    for (const Json& run : started) {
        auto windows = log.windows_of(run["pid"].get<std::uint32_t>());
        ASSERT_EQ(windows.size(), 1u) << run;
        EXPECT_EQ(windows[0].maps, 1);
        EXPECT_LT(windows[0].longest, 600ms);
    }
    EXPECT_EQ(visible_windows(started[1]["pid"]), 0u);
}

}  // namespace
}  // namespace cq
