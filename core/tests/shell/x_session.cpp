/*
 * Implements the window tests' helpers on top of child processes and Xlib. A Child's stdout and
 * stderr are split into lines by two reader threads that share one mutex and condition variable
 * with the waiting methods. XServer starts xvfb-run through such a Child, reads the display and
 * auth file from its output, and then answers queries on one Xlib connection. IconifyRequests and
 * FakeTray each open connections of their own, and FakeTray's tray runs on a thread that publishes
 * its window and the docked icon under its mutex. TinyHttp serves one loopback connection at a
 * time from a thread and records each request target. Most timed waits pass their limit through
 * scaled() first.
 */
#include <X11/Xlib.h>

#include "shell/x_session.hpp"
#include "shell/xembed_dock.hpp"
#include "support/time_scale.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// The process environment, which the Child constructor copies as the base of each child's
// environment.
extern char** environ;

namespace cq::test {

// The predicate is tested before the deadline, so one that already holds returns true at once
// without sleeping. When it fails after the deadline has passed, the result is false.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    // The limit goes through scaled() before use, as in the other timed waits of this file.
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// ---- Child ----

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
             const std::string& cwd) {
    // The pipes are close-on-exec so that the parent's ends do not leak into this child or later
    // ones. The dup2 actions below still give the child descriptors 0, 1 and 2, because dup2
    // clears close-on-exec on the copy it makes.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // The child's environment is the parent's, with entries of `env` replacing those of the same
    // name. Entries without '=' are dropped, and std::map orders the result by name.
    std::map<std::string, std::string> full;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            full[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (auto& [k, v] : env) {
        full[k] = v;
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : full) {
        env_strings.push_back(k + "=" + v);
    }
    // envp and args point into env_strings and into `argv`, which is taken by value so that data()
    // gives writable text. Both must outlive the posix_spawnp call.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so the whole tree can be ended by this pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // A process group id of 0 makes the child the leader of a new group whose id is its own pid,
    // which the destructor's kill(-pid_) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the child does not inherit signals that the calling thread blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends right away, so each reader sees end of file once the
    // child and everything that inherited its output have closed them.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The constructor throws here, so no destructor runs, and the parent's remaining ends are
    // closed by hand.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    stdin_fd_ = in[1];
    // Each reader thread owns its read end and closes it when reading ends. Both threads use
    // `this` and are joined in the destructor.
    out_reader_ = std::thread([this, fd = out[0]] { reader(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { reader(fd, err_); });
}

// Cuts the byte stream at '\n' and appends each whole line under mu_, waking every waiter. A tail
// without a newline is kept for the next chunk and added as the last line at end of file. For
// example, the chunks "ab\ncd" and "e\n" give the lines "ab" and "cde".
void Child::reader(int fd, std::vector<std::string>& lines) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // End of file or a read error ends the loop.
        if (n <= 0) {
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::lock_guard lk(mu_);
            lines.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard lk(mu_);
    if (!buf.empty()) {
        lines.push_back(buf);
    }
    // A last wake-up, so waiters also see a final line that had no newline.
    cv_.notify_all();
    close(fd);
}

// stdin is closed first so that a child waiting on its input can end by itself. One still running
// is killed as a group and then alone, and is reaped within 10 s. The readers are joined last,
// once the pipes' write ends are gone.
Child::~Child() {
    close_stdin();
    if (running()) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    if (out_reader_.joinable()) {
        out_reader_.join();
    }
    if (err_reader_.joinable()) {
        err_reader_.join();
    }
}

// -1 marks the descriptor as closed, so repeated calls do nothing.
void Child::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

// `seen` starts at 0 on each call, so every call scans stdout from its first line, and a line
// matched earlier is matched again. Only stdout is searched, although stderr lines also wake the
// wait.
std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    size_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        for (; seen < out_.size(); ++seen) {
            if (pred(out_[seen])) {
                return out_[seen];
            }
        }
        // The wait releases mu_ while sleeping. Nothing is returned on timeout only when no
        // unscanned lines remain; otherwise the loop scans them first.
        if (cv_.wait_until(lk, end) == std::cv_status::timeout && seen == out_.size()) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> Child::out_lines() {
    std::lock_guard lk(mu_);
    return out_;
}

std::vector<std::string> Child::err_lines() {
    std::lock_guard lk(mu_);
    return err_;
}

// The status is kept once the child is reaped, since waitpid cannot report it a second time. Any
// other waitpid result, including 0 for a live child, counts as still running.
bool Child::running() {
    if (status_) {
        return false;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

// The returned status stays empty when the child still runs after the limit.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    wait_until([&] { return !running(); }, limit);
    return status_;
}

// One write attempt. Once stdin is closed, nothing is sent.
void Child::write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_fd_ >= 0) {
        (void)!write(stdin_fd_, text.data(), text.size());
    }
}

// ---- XServer ----

XServer::XServer() {
    // The server lives as long as the shell below waits on our stdin.
    xvfb_.emplace(
        std::vector<std::string>{"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "sh", "-c",
                                 "echo \"$DISPLAY\"; echo \"$XAUTHORITY\"; cat >/dev/null"},
        std::map<std::string, std::string>{});
    // xvfb-run -a picks a free display number. The shell prints $DISPLAY and then $XAUTHORITY, so
    // the first line starting with ':' is the display, and `cat` keeps the server alive until its
    // stdin closes.
    auto display = xvfb_->wait_line([](const std::string& l) { return l.starts_with(":"); });
    if (!display) {
        throw std::runtime_error("xvfb-run did not start");
    }
    display_ = *display;
    auto lines = xvfb_->out_lines();
    // Waits for the second line, the auth file. If it never comes, xauthority_ stays empty.
    wait_until([&] {
        lines = xvfb_->out_lines();
        return lines.size() >= 2;
    });
    xauthority_ = lines.size() >= 2 ? lines[1] : "";
    // Set in this process so that Xlib finds the server's auth file for XOpenDisplay below and for
    // the other connections opened here.
    setenv("XAUTHORITY", xauthority_.c_str(), 1);
    // A window that went away between two queries is not a reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Retries until the server accepts a connection. dpy_ stays null if it never does within the
    // default limit.
    wait_until([&] { return (dpy_ = XOpenDisplay(display_.c_str())) != nullptr; });
    if (dpy_ == nullptr) {
        throw std::runtime_error("cannot open " + display_);
    }
}

// The Xlib connection is closed before the server is told to end.
XServer::~XServer() {
    if (dpy_ != nullptr) {
        XCloseDisplay(dpy_);
    }
    // Ending the shell's input lets xvfb-run stop its server and clean up.
    xvfb_->close_stdin();
    xvfb_->wait_exit(20s);
}

// Only these two entries are returned. Child lays them over the parent's environment.
std::map<std::string, std::string> XServer::env() const {
    return {{"DISPLAY", display_}, {"XAUTHORITY", xauthority_}};
}

// The length of 1024 is in 32-bit units, so at most 4096 bytes of the title are read. A property
// of another type or format gives no name.
std::optional<std::string> XServer::utf8_name(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    if (XGetWindowProperty(dpy_, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> name;
    if (type == utf8 && format == 8) {
        name.emplace(reinterpret_cast<const char*>(data), count);
    }
    XFree(data);
    return name;
}

// XSync makes the server handle this connection's earlier requests first. Only direct children of
// the root are checked. _NET_WM_NAME is consulted only when WM_NAME is absent.
std::vector<Window> XServer::windows_named(const std::string& title) {
    std::vector<Window> found;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) {
        return found;
    }
    for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy_, children[i], &name) && name != nullptr) {
            if (title == name) {
                found.push_back(children[i]);
            }
            XFree(name);
        } else if (utf8_name(children[i]) == title) {
            // Titles outside Latin-1 are only in _NET_WM_NAME.
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Gives zero, one or two entries, in the order WM_NAME then _NET_WM_NAME.
std::vector<std::string> XServer::names(Window w) {
    std::vector<std::string> found;
    XSync(dpy_, False);
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name != nullptr) {
        found.emplace_back(name);
        XFree(name);
    }
    if (auto utf8 = utf8_name(w)) {
        found.push_back(*utf8);
    }
    return found;
}

// IsViewable needs the window and all its ancestors mapped. A failed query, such as for a window
// that is gone, gives false.
bool XServer::viewable(Window w) {
    XWindowAttributes a;
    XSync(dpy_, False);
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
}

Window XServer::focus() {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
}

std::pair<std::string, std::string> XServer::wm_class(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy_, w, &hint)) {
        return {};
    }
    std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return out;
}

// A failed query leaves the zeroed attributes, so a vanished window reads as 0 × 0.
std::pair<int, int> XServer::size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
}

// A WM_PROTOCOLS message with WM_DELETE_WINDOW and a time, as ICCCM describes. An empty event mask
// delivers it to the window's creator. XFlush sends it at once, since nothing here waits for a
// reply.
void XServer::request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
}

// The 40-pixel bounds leave out tray-sized windows such as FakeTray's 32 × 32 host.
std::vector<Window> XServer::popups() {
    std::vector<Window> found;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) {
        return found;
    }
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy_, children[i], &a) && a.override_redirect &&
            a.map_state == IsViewable && a.width > 40 && a.height > 40) {
            found.push_back(children[i]);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Gives -1 when xdotool did not exit normally within 20 s. The Child's destructor kills it if it
// still runs.
int XServer::xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, env());
    auto st = c.wait_exit(20s);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

// ---- IconifyRequests ----

IconifyRequests::IconifyRequests(const std::string& display) {
    // A connection of its own, so its event queue holds only the events selected below.
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) {
        throw std::runtime_error("cannot open " + display);
    }
    // The request is sent to the root window for whoever watches its substructure.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    // XSync puts the selection into effect before the constructor returns, so a request sent after
    // it is seen.
    XSync(dpy_, False);
}

IconifyRequests::~IconifyRequests() {
    XCloseDisplay(dpy_);
}

// Events are taken off the queue, so each request is reported once, and events about other windows
// are discarded while waiting.
bool IconifyRequests::wait(Window w, std::chrono::milliseconds limit) {
    const Atom change_state = XInternAtom(dpy_, "WM_CHANGE_STATE", False);
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    // XSync also reads events that are already waiting into the queue.
    XSync(dpy_, False);
    for (;;) {
        while (XPending(dpy_) != 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == change_state &&
                ev.xclient.window == w && ev.xclient.data.l[0] == IconicState) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        // Sleeps up to 50 ms, or until the connection has data, before checking the queue and the
        // deadline again.
        poll(&p, 1, 50);
    }
}

// ---- FakeTray ----

FakeTray::FakeTray(const std::string& display, int x, int y, bool mapped) : display_(display) {
    // Waits up to 20 s, not scaled, for run() to set ready_. run() also sets it when the display
    // cannot be opened, so a failed start does not hold the constructor for the full time.
    thread_ = std::thread([this, x, y, mapped] { run(x, y, mapped); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return ready_; });
}

FakeTray::~FakeTray() {
    // run() checks stop_ at least every 100 ms, so the join returns soon after.
    stop_ = true;
    thread_.join();
}

// Returns as soon as any icon has docked. A later dock replaces docked_.
std::optional<Window> FakeTray::wait_docked(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, scaled(limit), [&] { return docked_ != 0; })) {
        return std::nullopt;
    }
    return docked_;
}

void FakeTray::map(bool mapped) {
    // The pointer to member chooses which field map_window reads under the lock.
    map_window(&FakeTray::window_, mapped);
}

void FakeTray::map_icon(bool mapped) {
    map_window(&FakeTray::docked_, mapped);
}

// Throws when the chosen window is still 0, because the tray did not start or no icon has docked,
// or when the display cannot be opened. XSync makes the map or unmap happen before the call
// returns.
void FakeTray::map_window(Window FakeTray::*which, bool mapped) {
    Window window = 0;
    {
        std::lock_guard lk(mu_);
        window = this->*which;
    }
    // A connection of the caller's own: the tray's belongs to its thread.
    Display* dpy = XOpenDisplay(display_.c_str());
    if (dpy == nullptr || window == 0) {
        if (dpy != nullptr) {
            XCloseDisplay(dpy);
        }
        throw std::runtime_error("the tray's window is not there to map");
    }
    if (mapped) {
        XMapWindow(dpy, window);
    } else {
        XUnmapWindow(dpy, window);
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

void FakeTray::run(int x, int y, bool mapped) {
    Display* dpy = XOpenDisplay(display_.c_str());
    // On failure ready_ is still set so the constructor stops waiting. window_ stays 0, and map()
    // then throws.
    if (dpy == nullptr) {
        std::lock_guard lk(mu_);
        ready_ = true;
        cv_.notify_all();
        return;
    }
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    // One selection per screen: on screen 0 it is _NET_SYSTEM_TRAY_S0.
    const Atom selection =
        XInternAtom(dpy, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(dpy, "_XEMBED", False);
    const Window host = XCreateSimpleWindow(dpy, root, x, y, 32, 32, 0, 0, 0x303030);
    XSetWindowAttributes swa{};
    // Override-redirect, so a window manager neither manages nor reframes the tray host.
    swa.override_redirect = True;
    XChangeWindowAttributes(dpy, host, CWOverrideRedirect, &swa);
    // 0 is the horizontal orientation of the system tray protocol.
    long orientation = 0;
    XChangeProperty(dpy, host, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&orientation), 1);
    if (mapped) {
        XMapWindow(dpy, host);
    }
    // Owns the selection before announcing it. The MANAGER message to the root carries the
    // selection in l[1] and the owner window in l[2], for clients waiting for a tray.
    XSetSelectionOwner(dpy, selection, host, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(host);
    XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
    // Ownership and the announcement reach the server before ready_ lets the constructor return.
    XSync(dpy, False);
    {
        std::lock_guard lk(mu_);
        window_ = host;
        ready_ = true;
        cv_.notify_all();
    }
    const int fd = ConnectionNumber(dpy);
    // With no events queued, it sleeps up to 100 ms so that stop_ is checked regularly.
    while (!stop_) {
        if (XPending(dpy) == 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        // Only tray opcode messages with opcode 0 in l[1], a dock request, are acted on. l[2]
        // holds the icon's window.
        if (ev.type != ClientMessage || ev.xclient.message_type != opcode ||
            ev.xclient.data.l[1] != 0) {
            continue;
        }
        const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
        // As an embedder does, so the icon outlives the tray.
        XAddToSaveSet(dpy, icon);
        XReparentWindow(dpy, icon, host, 0, 0);
        // The icon fills the 32 × 32 host.
        XResizeWindow(dpy, icon, 32, 32);
        XMapWindow(dpy, icon);
        notify_embedded(dpy, xembed, icon, host);
        XSync(dpy, False);
        std::lock_guard lk(mu_);
        docked_ = icon;
        cv_.notify_all();
    }
    XCloseDisplay(dpy);
}

// ---- TinyHttp ----

TinyHttp::TinyHttp(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TinyHttp::~TinyHttp() {
    // The serving thread is stopped and joined before the listening socket it polls is closed.
    stop_ = true;
    thread_.join();
    close(fd_);
}

// Handles one connection at a time. It reads until the end of the headers, end of file, or 5 s
// without data, and ignores any body. The target is the text between the first two spaces: "GET
// /a?x=1 HTTP/1.1" gives "/a?x=1" and the page path "/a". Unknown paths get a 404 with an empty
// body. The target is recorded after the reply is sent.
void TinyHttp::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            continue;
        }
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) {
                break;
            }
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        std::string target;
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            target = req.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        const auto path = target.substr(0, target.find('?'));
        const auto it = pages_.find(path);
        const std::string body = it != pages_.end() ? it->second : "";
        const std::string resp =
            std::string(it != pages_.end() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(c, resp.data(), resp.size());
        close(c);
        std::lock_guard lk(mu_);
        targets_.push_back(target);
        cv_.notify_all();
    }
}

// Checks every recorded target, including those from before the call, and gives the first match in
// arrival order, or nothing after the limit.
std::optional<std::string> TinyHttp::wait_request(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::optional<std::string> hit;
    cv_.wait_for(lk, scaled(limit), [&] {
        for (const auto& t : targets_) {
            if (pred(t)) {
                hit = t;
                return true;
            }
        }
        return false;
    });
    return hit;
}

}  // namespace cq::test
