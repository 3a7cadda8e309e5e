#pragma once

// Tools for the window tests: a private X server (xvfb-run -a), child processes with their
// output lines, a few Xlib queries, a minimal tray host and a small HTTP server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace cq::test {

using Window = unsigned long;  // an X window id (kept free of Xlib's macros)

using namespace std::chrono_literals;

// Polls `pred` every 50 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s);

// A running child process; its stdout and stderr are collected line by line.
class Child {
  public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
          const std::string& cwd = {});
    ~Child();  // kills and reaps the process when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The first stdout line (after `from`) satisfying `pred`, waiting up to `limit`.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds limit = 60s);
    std::vector<std::string> out_lines();
    std::vector<std::string> err_lines();
    // The exit status (as waitpid gives it), or none if still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
    bool running();
    void close_stdin();
    // Writes one line (a newline added) to the process's stdin.
    void write_line(const std::string& line);

  private:
    void reader(int fd, std::vector<std::string>& lines);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// A private X server started with `xvfb-run -a`, alive while the object lives.
class XServer {
  public:
    XServer();
    ~XServer();
    const std::string& display() const { return display_; }
    // Environment entries for clients of this server.
    std::map<std::string, std::string> env() const;
    _XDisplay* dpy() const { return dpy_; }

    // Top-level windows (children of the root) whose name (WM_NAME or _NET_WM_NAME) is `title`.
    std::vector<Window> windows_named(const std::string& title);
    bool viewable(Window w);
    // The window that has the keyboard focus (0 for none, 1 for the pointer root).
    Window focus();
    // The window's names that are set, WM_NAME then _NET_WM_NAME.
    std::vector<std::string> names(Window w);
    // Inner size of the window.
    std::pair<int, int> size(Window w);
    // The window's class hint: its instance name and class name (WM_CLASS).
    std::pair<std::string, std::string> wm_class(Window w);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void request_close(Window w);
    // Viewable override-redirect top-level windows larger than a tray icon (popup menus).
    std::vector<Window> popups();
    // Runs xdotool with the given arguments against this server; its exit code.
    int xdotool(const std::vector<std::string>& args);

  private:
    std::optional<std::string> utf8_name(Window w);

    std::optional<Child> xvfb_;
    std::string display_;
    std::string xauthority_;
    _XDisplay* dpy_ = nullptr;
};

// Watches for requests to iconify a window (WM_CHANGE_STATE to IconicState), which a window
// manager would act on; none runs here, so the window itself stays mapped.
class IconifyRequests {
  public:
    explicit IconifyRequests(const std::string& display);
    ~IconifyRequests();
    IconifyRequests(const IconifyRequests&) = delete;
    IconifyRequests& operator=(const IconifyRequests&) = delete;
    // Waits for a request about `w` that came after the ones an earlier call took.
    bool wait(Window w, std::chrono::milliseconds limit = 30s);

  private:
    _XDisplay* dpy_ = nullptr;
};

// A minimal system-tray host (XEmbed): owns the tray selection and docks one icon in a 32 × 32
// window at (x, y) of the screen. Unless `mapped`, that window stays unmapped, as a dock app's
// does under a window manager without a dock: the icon docks there and is never viewable.
class FakeTray {
  public:
    FakeTray(const std::string& display, int x, int y, bool mapped = true);
    ~FakeTray();
    // Waits for an icon to dock; its window.
    std::optional<Window> wait_docked(std::chrono::milliseconds limit = 30s);
    // Maps or unmaps the tray's window, telling the icon nothing; done when it returns.
    void map(bool mapped);
    // The same with the docked icon's own window, as a tray that hides itself does.
    void map_icon(bool mapped);

  private:
    void run(int x, int y, bool mapped);
    void map_window(Window FakeTray::*which, bool mapped);

    std::string display_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    Window window_ = 0;
    Window docked_ = 0;
    std::thread thread_;
};

// Serves fixed bodies by path on 127.0.0.1 (ephemeral port) and records request targets.
class TinyHttp {
  public:
    explicit TinyHttp(std::map<std::string, std::string> pages);
    ~TinyHttp();
    int port() const { return port_; }
    std::optional<std::string> wait_request(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit = 30s);

  private:
    void serve();

    std::map<std::string, std::string> pages_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

}  // namespace cq::test
