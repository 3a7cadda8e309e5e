/*
 * Runs the X11 window helpers against real processes on a live display. Each WindowProcess starts
 * a fake-windows helper with given counts of visible and hidden windows, and kills and reaps it on
 * destruction. The tests check that searches find exactly one process's windows and that hide and
 * close requests act on them. They also check that a display that never answers only delays each
 * call up to its limit, and that a WindowHider hides a process's windows only while it exists.
 * eventually polls conditions that change asynchronously.
 */
#include "platform/x11_windows.hpp"
#include "fakes/silent_display.hpp"
#include "fakes/x11_map_log.hpp"
#include "platform/child_process.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_window_hider.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace cq {
namespace {

// Polls cond every 20 ms for up to 10 s, then checks once more so a condition that turns true
// right at the deadline still counts.
bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A fake-windows process, started through a pipe so that we can wait for its "ready" line.
class WindowProcess {
  public:
    // The shell runs fake-windows in the background, echoes its pid with $!, then waits for it.
    // The first line read is therefore the pid and the second the helper's own first line, and
    // ready holds only if that line is exactly ready followed by a newline. exec makes the popen
    // shell become that sh.
    explicit WindowProcess(const std::string& args) {
        std::string cmd = std::string(CQ_BIN_DIR) + "/fake-windows " + args + " & echo $!; wait";
        pipe_ = popen(("exec /bin/sh -c '" + cmd + "'").c_str(), "r");
        char line[64] = {};
        if (pipe_ && fgets(line, sizeof line, pipe_)) {
            pid_ = std::atoi(line);
        }
        if (pipe_ && fgets(line, sizeof line, pipe_)) {
            ready_ = std::string(line) == "ready\n";
        }
    }
    // SIGKILL ends the helper, then pclose waits for the shell, whose wait reaps it, so no process
    // outlives the object.
    ~WindowProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
        }
        if (pipe_) {
            pclose(pipe_);
        }
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    // kill with signal 0 also succeeds for a zombie, and the helper's parent is the shell rather
    // than this process, so a dead helper can linger as a zombie until the shell reaps it.
    bool alive() const { return kill(pid_, 0) == 0 && !zombie(); }

  private:
    // The state letter follows the last ')' and a space, since the command name in parentheses may
    // itself contain one; for "123 (fake-windows) Z ..." it is 'Z'. An unreadable stat file means
    // the process is gone and counts as dead.
    bool zombie() const {
        std::string stat;
        try {
            stat = test::read_file("/proc/" + std::to_string(pid_) + "/stat");
        } catch (...) {
            return true;
        }
        auto p = stat.rfind(')');
        return p != std::string::npos && stat.size() > p + 2 && stat[p + 2] == 'Z';
    }

    FILE* pipe_ = nullptr;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::vector<WindowId> found(pid_t pid, bool visible_only) {
    WindowSearch s{static_cast<std::uint32_t>(pid), {}};
    if (visible_only) {
        collect_visible_windows(s);
    } else {
        collect_windows(s);
    }
    return s.windows;
}

// target owns one visible and one hidden window, other owns two visible ones, and the test process
// owns none.
TEST(X11Windows, FindsOnlyTheProcesssWindowsAndVisibleMeansViewable) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
    WindowProcess target("--visible 1 --hidden 1");
    WindowProcess other("--visible 2");
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(found(target.pid(), false).size(), 2u);
    EXPECT_EQ(found(target.pid(), true).size(), 1u);
    EXPECT_EQ(found(other.pid(), true).size(), 2u);
    EXPECT_TRUE(found(getpid(), false).empty());
}

// After reparenting, the client is no longer a direct child of the root; the search must still
// find it, and still as viewable.
TEST(X11Windows, ClientWindowBelowAFrameIsFound) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    WindowProcess target("--visible 1");
    ASSERT_TRUE(target.ready());
    auto windows = found(target.pid(), false);
    ASSERT_EQ(windows.size(), 1u);
    // Reparent the client into a frame window of our own, as a window manager would.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t frame = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, frame);
    xcb_reparent_window(c, windows[0], frame, 0, 0);
    // Waiting for a reply flushes the requests above and makes the server apply the reparent
    // before the search runs.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_EQ(found(target.pid(), false), windows);
    EXPECT_EQ(found(target.pid(), true), windows);
    xcb_destroy_window(c, frame);
    xcb_disconnect(c);
}

TEST(X11Windows, HideMakesTheWindowInvisible) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    WindowProcess target("--visible 2");
    ASSERT_TRUE(target.ready());
    auto windows = found(target.pid(), true);
    ASSERT_EQ(windows.size(), 2u);
    hide_window(windows[0]);
    EXPECT_EQ(found(target.pid(), true), std::vector<WindowId>{windows[1]});
    EXPECT_EQ(found(target.pid(), false).size(), 2u);
    hide_window(0x7fffffff);  // no such window: ignored
}

// The close request goes to both helpers; only the one started without --ignore-close may exit.
TEST(X11Windows, CloseRequestIsObeyedOrIgnoredByTheOwner) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    WindowProcess obeying("--visible 1");
    WindowProcess ignoring("--visible 1 --ignore-close");
    ASSERT_TRUE(obeying.ready());
    ASSERT_TRUE(ignoring.ready());
    for (WindowId w : found(ignoring.pid(), false)) {
        close_window(w);
    }
    for (WindowId w : found(obeying.pid(), false)) {
        close_window(w);
    }
    EXPECT_TRUE(eventually([&] { return !obeying.alive(); }));
    EXPECT_TRUE(ignoring.alive());
    close_window(0x7fffffff);
}

// The display accepts connections but never answers, so each call must give up after
// X11_EXCHANGE_LIMIT and act as if no window exists.
TEST(X11Windows, DisplayThatNeverAnswersCountsAsOneWithoutWindows) {
    test::SilentDisplay display;
    ASSERT_TRUE(display.listening());
    const std::uint32_t someone = 4242;
    auto start = std::chrono::steady_clock::now();
    WindowSearch all{someone, {}};
    collect_windows(all);
    WindowSearch visible{someone, {}};
    collect_visible_windows(visible);
    hide_window(0x1234);
    close_window(0x1234);
    {
        // The hider connects too, which makes five connections in all, counting the four calls
        // above.
        WindowHider hider(someone);
        std::this_thread::sleep_for(200ms);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(all.windows.empty());
    EXPECT_TRUE(visible.windows.empty());
    // Every call reached the display, and each gave up after its limit.
    EXPECT_EQ(display.accepted(), 5);
    EXPECT_LT(took, 4 * X11_EXCHANGE_LIMIT + 3s);
}

TEST(X11Windows, HiderHidesTheProcesssWindowsAsSoonAsTheyAreMapped) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    test::MapLog log;
    ASSERT_TRUE(log.watching());
    const std::uint32_t engine = 777001;
    const std::uint32_t other = 777002;
    test::PidWindows windows;
    ASSERT_TRUE(windows.ok());
    xcb_window_t before = windows.create(engine, true);
    xcb_window_t bystander = windows.create(other, true);
    {
        WindowHider hider(engine);
        // The one mapped before the hider started goes at once too.
        EXPECT_TRUE(eventually([&] { return found(engine, true).empty(); }));
        std::vector<xcb_window_t> late;
        // Three windows are mapped 200 ms apart while the hider runs; each must be mapped once and
        // unmapped within 300 ms.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(200ms);
            late.push_back(windows.create(engine, true));
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(found(engine, true).empty());
        for (xcb_window_t w : late) {
            EXPECT_EQ(log.window(w).maps, 1) << w;
            EXPECT_LT(log.window(w).longest, 300ms) << w;
        }
    }
    // The other pid's window is never touched.
    EXPECT_EQ(found(other, true), std::vector<WindowId>{bystander});
    // Once the hider has ended, new windows stay.
    xcb_window_t after = windows.create(engine, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(found(engine, true), std::vector<WindowId>{after});
    (void)before;
}

}  // namespace
}  // namespace cq
