// Debian's OBS started through the packaged launcher, as the program starts its engine.
#include "capture/engine_connection.hpp"
#include "capture/engine_preparation.hpp"
#include "capture/engine_stop.hpp"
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

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace cq {
namespace {

// Minimal app handle for the engine code: events are dropped and reported as delivered, and
// resources are looked up in CQ_BIN_DIR.
class BinHandle : public AppHandle {
  public:
    std::expected<void, std::string> emit(std::string_view, const Json&) override { return {}; }
    fs::path resource_dir() const override { return CQ_BIN_DIR; }
};

// Returns the windows the X11 search attributes to pid; visible picks collect_visible_windows,
// which keeps only viewable ones, over collect_windows.
std::vector<WindowId> windows_of(pid_t pid, bool visible) {
    WindowSearch s{static_cast<std::uint32_t>(pid), {}};
    visible ? collect_visible_windows(s) : collect_windows(s);
    return s.windows;
}

TEST(RealEngine, LaunchConnectAndPoliteStop) {
    if (!fs::exists("/usr/bin/obs")) {
        GTEST_SKIP() << "Debian's obs-studio is not installed";
    }
    // Skipped rather than failed when ENGINE_PORT is already bound, since the engine's server
    // could not listen there.
    if (!test::port_free(ENGINE_PORT)) {
        GTEST_SKIP() << "port 4460 is taken here (no private network namespace)";
    }
    // A fresh data directory, with no host, port or password taken from the outer environment, so
    // everything the run writes lands under base.
    test::TempDir base;
    setenv("CORVANTIQUELL_DATA_DIR", base.path().c_str(), 1);
    unsetenv("OBS_WS_HOST");
    unsetenv("OBS_WS_PORT");
    unsetenv("OBS_WS_PASSWORD");
    Runtime rt(4);
    auto state = std::make_shared<AppState>(rt, std::nullopt);
    state->app_handle.set(std::make_shared<BinHandle>());

    // OBS 29 authenticates, then fails the product's version gate on every attempt.
    auto client =
        asio::co_spawn(rt.executor(), ensure_engine_connected(state), asio::use_future).get();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "OBS devolvió un error inesperado");

    // The failed connection still leaves the launched process recorded; auto copies the handle out
    // of the locked slot so it stays usable after the lock is released.
    auto engine = *state->engine_process.lock_blocking();
    ASSERT_TRUE(engine);
    pid_t pid = engine->pid();
    EXPECT_FALSE(engine->has_exited().value());
    fs::path copy = base.path() / "Corvantiquell" / "engine";
    EXPECT_EQ(test::read_file(copy / ".version"), "32.2.1");
    std::string log = test::read_file(copy / "engine.log");
    EXPECT_NE(log.find("WebSocket server is enabled"), std::string::npos);
    EXPECT_NE(log.find("Server started successfully on port 4460"), std::string::npos);
    // The engine owns at least one window, but none of them is viewable.
    EXPECT_TRUE(windows_of(pid, true).empty());
    EXPECT_FALSE(windows_of(pid, false).empty());
    // The secret must not appear in the process's command line, which /proc exposes to other local
    // users.
    std::string secret = test::read_file(base.path() / "Corvantiquell" / "engine-secret.txt");
    EXPECT_EQ(test::read_file(fmt::format("/proc/{}/cmdline", pid)).find(secret),
              std::string::npos);
    // Masked with perms::all, global.ini must be exactly owner read and write (0600).
    EXPECT_EQ(
        fs::status(copy / "config" / "obs-studio" / "global.ini").permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);
    // Without it a running replay buffer would make OBS ask before quitting.
    EXPECT_NE(test::read_file(copy / "config" / "obs-studio" / "global.ini")
                  .find("\nConfirmOnExit=false\n"),
              std::string::npos);

    // Stdout is captured so the stop's log line can be compared whole, including the pid.
    testing::internal::CaptureStdout();
    asio::co_spawn(rt.executor(), stop_engine(state), asio::use_future).get();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})\n", pid));
    EXPECT_TRUE(engine->has_exited().value());
    engine.reset();
    // Nothing is left behind, not even a zombie.
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
}

}  // namespace
}  // namespace cq
