// Debian's OBS started through the packaged launcher, as the program starts its engine.
#include "capture/engine_command.hpp"
#include "capture/engine_preparation.hpp"
#include "capture/engine_stop.hpp"
#include "platform/x11_windows.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace cq {
namespace {

bool port_free(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool port_open(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::vector<WindowId> windows_of(pid_t pid, bool visible) {
    WindowSearch s{static_cast<std::uint32_t>(pid), {}};
    visible ? collect_visible_windows(s) : collect_windows(s);
    return s.windows;
}

TEST(RealEngine, LaunchHideAndPoliteStop) {
    if (!fs::exists("/usr/bin/obs")) {
        GTEST_SKIP() << "Debian's obs-studio is not installed";
    }
    if (!port_free(ENGINE_PORT)) {
        GTEST_SKIP() << "port 4460 is taken here (no private network namespace)";
    }
    test::TempDir base;
    auto setup = prepare_engine(fs::path(CQ_BIN_DIR) / "resources" / "capture-engine", base.path());
    ASSERT_TRUE(setup.has_value()) << setup.error();
    auto child = engine_command(setup->exe_path);
    ASSERT_TRUE(child.has_value());
    std::shared_ptr<ChildProcess> engine = *child;
    pid_t pid = engine->pid();
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!port_open(ENGINE_PORT) && std::chrono::steady_clock::now() < deadline &&
           !engine->has_exited().value_or(true)) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(port_open(ENGINE_PORT));
    auto visible = windows_of(pid, true);
    fmt::print("visible {} all {}\n", visible.size(), windows_of(pid, false).size());
    for (auto w : visible) {
        hide_window(w);
    }
    EXPECT_TRUE(windows_of(pid, true).empty());
    std::string cmdline = test::read_file(fmt::format("/proc/{}/cmdline", pid));
    EXPECT_EQ(cmdline.find(setup->server_password), std::string::npos);

    testing::internal::CaptureStdout();
    test::run_sync(stop_engine_process(engine));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})\n", pid));
    EXPECT_TRUE(engine->has_exited().value());
}

}  // namespace
}  // namespace cq
