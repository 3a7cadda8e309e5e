// An exit while the packaged engine is being restarted on its first run: the headless program,
// run from a copy with the fake engine packaged beside it (this program runs in a private
// network namespace under its own X server).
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

class EngineExit : public ::testing::TestWithParam<bool> {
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

    test::TempDir tmp;
    fs::path program = tmp.path() / "corvantiquell-headless";
    fs::path packaged = tmp.path() / "resources" / "capture-engine";
};

TEST_P(EngineExit, EndOfInputDuringTheFirstRunRestartLeavesNoEngineRunning) {
    const bool ignores_close = GetParam();
    test::write_file(packaged / "fake-engine.json", Json{{"ignore_close", ignores_close}}.dump());
    test::HeadlessDriver app({"CORVANTIQUELL_DATA_DIR=" + (tmp.path() / "data").string(),
                              "CORVANTIQUELL_VIDEO_DIR=" + (tmp.path() / "videos").string()},
                             {program.string(), true});
    ASSERT_TRUE(app.wait_out(
        "[capture] primer arranque del motor de captura: reiniciando para aplicar el Replay "
        "Buffer",
        1, 60s))
        << ::testing::PrintToString(app.err_lines());
    auto code = app.finish(60s);
    ASSERT_EQ(code, std::optional<int>(0));

    auto pids = started();
    ASSERT_GE(pids.size(), 1u);
    EXPECT_LE(pids.size(), 2u);
    for (int pid : pids) {
        EXPECT_FALSE(alive(pid)) << "engine " << pid << " outlived the program\n"
                                 << ::testing::PrintToString(app.out_lines())
                                 << ::testing::PrintToString(app.err_lines());
    }
}

INSTANTIATE_TEST_SUITE_P(Polite, EngineExit, ::testing::Values(false),
                         [](const auto&) { return std::string("ClosesWhenAsked"); });
INSTANTIATE_TEST_SUITE_P(Stubborn, EngineExit, ::testing::Values(true),
                         [](const auto&) { return std::string("IgnoresClose"); });

}  // namespace
}  // namespace cq
