// Exits with the packaged engine running: while it is being restarted on its first run, and by
// SIGTERM or SIGINT during a session. The headless program runs from a copy with the fake engine
// packaged beside it (this program runs in a private network namespace under its own X server).
#include "capture/engine_preparation.hpp"
#include "fakes/headless_driver.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace cq {
namespace {

// Running, and not merely a zombie waiting for its parent.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() &&
           text[close_paren + 2] != 'Z';
}

// The headless program copied beside a packaged folder whose engine is the fake one.
class PackagedFakeEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::port_free(ENGINE_PORT)) {
            GTEST_SKIP() << "port 4460 is taken here (no private network namespace)";
        }
        fs::create_directories(packaged / "bin" / "64bit");
        fs::path exe = packaged / "bin" / "64bit" / "cqengine.exe";
        test::write_file(exe, fmt::format("#!/bin/sh\nexec '{}/fake-engine' \"$@\"\n", CQ_BIN_DIR));
        fs::permissions(exe, fs::perms(0755));
        fs::copy_file(fs::path(CQ_BIN_DIR) / "corvantiquell-headless", program);
    }
    void TearDown() override {
        // Whatever the outcome, nothing of the test's lives on.
        for (int pid : started()) {
            if (alive(pid)) {
                ::kill(pid, SIGKILL);
            }
        }
    }
    std::vector<int> started() {
        std::vector<int> pids;
        std::ifstream in(tmp.path() / "data" / "Corvantiquell" / "engine" /
                         "fake-engine-runs.jsonl");
        for (std::string line; std::getline(in, line);) {
            pids.push_back(Json::parse(line)["pid"].get<int>());
        }
        return pids;
    }

    std::vector<std::string> env() const {
        return {"CORVANTIQUELL_DATA_DIR=" + (tmp.path() / "data").string(),
                "CORVANTIQUELL_VIDEO_DIR=" + (tmp.path() / "videos").string()};
    }
    void expect_no_engine_left(const test::HeadlessDriver& app) {
        auto pids = started();
        ASSERT_GE(pids.size(), 1u);
        EXPECT_LE(pids.size(), 2u);
        for (int pid : pids) {
            EXPECT_FALSE(alive(pid)) << "engine " << pid << " outlived the program\n"
                                     << ::testing::PrintToString(app.out_lines())
                                     << ::testing::PrintToString(app.err_lines());
        }
    }

    test::TempDir tmp;
    fs::path program = tmp.path() / "corvantiquell-headless";
    fs::path packaged = tmp.path() / "resources" / "capture-engine";
};

class EngineExit : public PackagedFakeEngine, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineExit, EndOfInputDuringTheFirstRunRestartLeavesNoEngineRunning) {
    const bool ignores_close = GetParam();
    test::write_file(packaged / "fake-engine.json", Json{{"ignore_close", ignores_close}}.dump());
    test::HeadlessDriver app(env(), {program.string(), true});
    ASSERT_TRUE(app.wait_out(
        "[capture] primer arranque del motor de captura: reiniciando para aplicar el Replay "
        "Buffer",
        1, 60s))
        << ::testing::PrintToString(app.err_lines());
    auto code = app.finish(60s);
    ASSERT_EQ(code, std::optional<int>(0));
    expect_no_engine_left(app);
}

INSTANTIATE_TEST_SUITE_P(Polite, EngineExit, ::testing::Values(false),
                         [](const auto&) { return std::string("ClosesWhenAsked"); });
INSTANTIATE_TEST_SUITE_P(Stubborn, EngineExit, ::testing::Values(true),
                         [](const auto&) { return std::string("IgnoresClose"); });

struct ExitSignal {
    const char* name;
    int signal;
    bool ignores_close;
};

void PrintTo(const ExitSignal& exit, std::ostream* os) {
    *os << exit.name;
}

class EngineSignal : public PackagedFakeEngine, public ::testing::WithParamInterface<ExitSignal> {};

// SIGTERM or SIGINT during a session runs the exit steps, as the window's exit request does:
// the packaged engine is closed, or killed when it ignores the close, and the program exits
// with 0 while its input is still open.
TEST_P(EngineSignal, DuringASessionLeavesNoEngineRunning) {
    test::write_file(packaged / "fake-engine.json",
                     Json{{"ignore_close", GetParam().ignores_close}}.dump());
    test::HeadlessDriver app(env(), {program.string(), true});
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS", 1, 60s))
        << ::testing::PrintToString(app.err_lines());
    auto session = app.call("simulate_match_start", Json::object(), 60s);
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["ok"], nullptr) << session->dump();

    ASSERT_EQ(::kill(app.pid(), GetParam().signal), 0);
    EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0));
    expect_no_engine_left(app);
}

INSTANTIATE_TEST_SUITE_P(Signals, EngineSignal,
                         ::testing::Values(ExitSignal{"Term", SIGTERM, false},
                                           ExitSignal{"IntToAStubbornEngine", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cq
