// Checks the OBS connection against Debian's OBS Studio, started under xvfb-run with a private
// configuration folder and port.
#include "capture/engine_outputs.hpp"
#include "capture/obs_client.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

// Declared here so the constructor of ObsUnderXvfb can copy the test's own environment into the
// one OBS is started with.
extern char** environ;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

namespace cq {
namespace {

constexpr const char* kObs = "/usr/bin/obs";

// A port that was free a moment ago. The test runs in a network namespace of its own where it
// can, so nothing else takes it before OBS does; where it cannot, whatever answers there is
// told apart from OBS by its greeting.
std::uint16_t free_port() {
    // Binding to port 0 lets the kernel pick an unused port; the acceptor closes when the function
    // returns, so the port is free again but not reserved.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Whether an obs-websocket server greets on the port: the WebSocket opens and its first message
// is a Hello (op 0). A connection to a port nobody listens on that the kernel joins to itself
// opens no WebSocket.
bool greets_as_obs(std::uint16_t port) {
    // Any failure on the way (refused connection, failed handshake, closed socket) is thrown
    // inside the coroutine and swallowed by the empty completion handler, which leaves `hello`
    // false.
    asio::io_context io;
    bool hello = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            beast::websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
            co_await beast::get_lowest_layer(ws).async_connect(
                {asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                                        asio::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            // Parsing without exceptions turns text that is not JSON into a discarded value, which
            // fails `is_object()` instead of throwing out of the coroutine.
            const auto msg = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            hello = msg.is_object() && msg.value("op", -1) == 0 && msg.contains("d") &&
                    msg["d"].is_object() && msg["d"].contains("obsWebSocketVersion");
        },
        [](std::exception_ptr) {});
    // Bounds the whole check to five seconds: a server that accepts but never sends a message
    // leaves the coroutine waiting, and it is dropped with `io`.
    io.run_for(5s);
    return hello;
}

// Written into global.ini as the server password and given to connect_obs; adding one more
// character to it later gives a password that must be refused.
std::string random_password() {
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i) {
        s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    }
    return s;
}

// Walks PATH one colon-separated entry at a time and returns the first directory holding an
// executable `name`; empty entries are skipped, so "/a::/b" tries only "/a" and "/b". With PATH
// unset it searches "/usr/bin:/bin".
std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto colon = p.find(':', start);
        // When no colon follows, a length of npos takes the rest of the string as the last entry.
        std::string dir = p.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

// Keeps only the last `n` bytes so a failure message carries the end of a long log; a missing file
// gives an empty string.
std::string tail_of(const fs::path& p, std::size_t n = 3000) {
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        return "";
    }
    std::string s = test::read_file(p);
    return s.size() > n ? s.substr(s.size() - n) : s;
}

// /proc/<pid>/environ holds NUL-separated "NAME=value" entries; the prefix test includes the '='
// so only the exact name matches. An unreadable file or an absent name both give an empty string.
std::string environ_of(pid_t pid, const std::string& name) {
    std::string env;
    try {
        env = test::read_file("/proc/" + std::to_string(pid) + "/environ");
    } catch (const std::exception&) {
        return "";
    }
    std::size_t start = 0;
    while (start < env.size()) {
        auto end = env.find('\0', start);
        std::string entry = env.substr(start, end == std::string::npos ? end : end - start);
        if (entry.rfind(name + "=", 0) == 0) {
            return entry.substr(name.size() + 1);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return "";
}

// Asks every viewable top-level window of `pid` to close (WM_DELETE_WINDOW), as a user's click
// on the close button would. Returns how many windows were asked.
int close_windows_of(pid_t pid) {
    // OBS's own DISPLAY is read because xvfb-run -a picks the server number itself, so the test
    // process does not know it.
    std::string display = environ_of(pid, "DISPLAY");
    std::string xauth = environ_of(pid, "XAUTHORITY");
    if (display.empty()) {
        return 0;
    }
    if (!xauth.empty()) {
        // Changes the test process's own environment so that XOpenDisplay finds the authorization
        // for the Xvfb server that xvfb-run started.
        setenv("XAUTHORITY", xauth.c_str(), 1);
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        return 0;
    }
    // Passing True means the atom is not created: if no client ever set _NET_WM_PID the result is
    // None, no window can match, and zero windows are asked.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    int asked = 0;
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    // Only direct children of the root window are examined.
    if (pid_atom != None &&
        XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* prop = nullptr;
            // Reads one 32-bit CARDINAL; Xlib hands format-32 property data back as an array of
            // long, hence the unsigned long read before comparing with `pid`.
            bool ours = XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL,
                                           &type, &format, &items, &after, &prop) == Success &&
                        prop && items == 1 &&
                        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid;
            if (prop) {
                XFree(prop);
            }
            XWindowAttributes attrs;
            // Windows of other processes and windows that are not mapped and viewable are left
            // alone and not counted.
            if (!ours || !XGetWindowAttributes(d, children[i], &attrs) ||
                attrs.map_state != IsViewable) {
                continue;
            }
            // A ClientMessage of type WM_PROTOCOLS with WM_DELETE_WINDOW in its first slot is the
            // ICCCM close request; with an empty event mask it goes to the client that created the
            // window.
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = children[i];
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(del);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, children[i], False, NoEventMask, &ev);
            ++asked;
        }
    }
    if (children) {
        XFree(children);
    }
    // Flushes so the queued close requests reach the server before the display is closed.
    XFlush(d);
    XCloseDisplay(d);
    return asked;
}

// OBS under its own xvfb-run. Stopped politely (its windows asked to close: SIGINT can
// deadlock this OBS inside its X11 calls), then by SIGKILL to OBS's own pid.
class ObsUnderXvfb {
  public:
    // Writes a configuration tree under `root/cfg` that OBS reads through XDG_CONFIG_HOME: the
    // WebSocket server enabled on `port` with password authentication, a profile recording into
    // `root/rec`, then starts xvfb-run without waiting. On failure `runner_` stays -1, so
    // started() reports it.
    ObsUnderXvfb(const fs::path& root, std::uint16_t port, const std::string& password)
        : root_(root) {
        fs::create_directories(root / "rec");
        auto cfg = root / "cfg" / "obs-studio";
        fs::create_directories(cfg / "basic" / "profiles" / "CQTest");
        test::write_file(
            cfg / "global.ini",
            "[General]\nFirstRun=true\nConfirmOnExit=false\n\n"
            "[Basic]\nProfile=CQTest\nProfileDir=CQTest\nSceneCollection=CQTest\n"
            "SceneCollectionFile=CQTest\n\n"
            "[BasicWindow]\nPreviewEnabled=false\n\n"
            "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                std::to_string(port) +
                "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password + "\n");
        // Light video settings, and the replay buffer on from the start.
        test::write_file(cfg / "basic" / "profiles" / "CQTest" / "basic.ini",
                         "[General]\nName=CQTest\n\n[Output]\nMode=Simple\n\n"
                         "[SimpleOutput]\nFilePath=" +
                             (root / "rec").string() +
                             "\nRecFormat=mkv\nRecEncoder=x264\nRecQuality=Stream\nRecRB=true\n"
                             "RecRBTime=5\nRecRBSize=64\n\n"
                             "[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=960\nOutputCY=540\n"
                             "FPSType=0\nFPSCommon=10\n");

        // Inherited XDG_CONFIG_HOME and QT_QPA_PLATFORM are dropped so the values pushed below are
        // the only ones OBS sees.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) {
                env.push_back(v);
            }
        }
        env.push_back("XDG_CONFIG_HOME=" + (root / "cfg").string());
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
        // The shell records its own pid, which exec hands on to OBS.
        std::vector<std::string> args = {
            "xvfb-run",
            "-a",
            "-s",
            "-screen 0 1280x720x24",
            "sh",
            "-c",
            "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec stdbuf -oL -eL " +
                std::string(kObs) + " --multi > \"$1\" 2>&1",
            pid_file().string(),
            (root / "obs.log").string()};
        // The char pointers point into the strings of `v`, so `v` must stay alive and unchanged
        // until posix_spawnp has used them.
        auto to_c = [](std::vector<std::string>& v) {
            std::vector<char*> out;
            for (auto& s : v) {
                out.push_back(s.data());
            }
            out.push_back(nullptr);
            return out;
        };
        auto argv = to_c(args);
        auto envp = to_c(env);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string xlog = (root / "xvfb-run.log").string();
        // xvfb-run's stdout and stderr both go to xvfb-run.log, which runner_log() searches for
        // display failures; stdin is /dev/null. Inside the shell, $0 is the pid file and $1 is
        // obs.log; the pid goes to a .tmp file renamed into place so obs_pid() never reads it
        // half-written, exec keeps that pid for OBS, and stdbuf line-buffers OBS's output so the
        // log tail is current.
        posix_spawn_file_actions_addopen(&fa, 1, xlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // posix_spawnp looks "xvfb-run" up on PATH; a nonzero result means no child exists.
        int rc = posix_spawnp(&runner_, "xvfb-run", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            runner_ = -1;
        }
    }

    ~ObsUnderXvfb() { stop(); }

    bool started() const { return runner_ > 0; }

    // True once OBS greets on the port; false when xvfb-run ended or the time passed.
    bool wait_for_port(std::uint16_t port, std::chrono::seconds limit) {
        // Polls every 100 ms, but each greets_as_obs call may itself take up to five seconds, so
        // the loop can run past `limit` by that much.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (runner_exited()) {
                return false;
            }
            if (greets_as_obs(port)) {
                // Reads and caches OBS's pid now: the shell wrote the pid file before exec'ing
                // OBS, so it exists once OBS greets.
                obs_pid();
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // WNOHANG reaps the child without blocking; setting `runner_` to -1 once reaped makes later
    // calls return true without waiting on a pid the system may give to another process.
    bool runner_exited() {
        if (runner_ <= 0) {
            return true;
        }
        int status = 0;
        if (waitpid(runner_, &status, WNOHANG) == runner_) {
            runner_ = -1;
            return true;
        }
        return false;
    }

    // Reads the pid file once and caches the value; until the file exists the result stays -1.
    // std::stoi ignores the newline echo leaves after the number.
    pid_t obs_pid() {
        if (obs_ <= 0 && fs::exists(pid_file())) {
            obs_ = std::stoi(test::read_file(pid_file()));
        }
        return obs_;
    }

    // Polite close, as a user's quit: OBS shuts down and xvfb-run follows.
    bool stop_politely(std::chrono::seconds limit) {
        // With OBS's pid known but no window of it found, this gives up at once; with the pid
        // unknown it only waits for xvfb-run to end.
        if (obs_pid() > 0 && close_windows_of(obs_) == 0) {
            return false;
        }
        return wait_runner(limit);
    }

    // Escalates in three steps, each only if the previous did not end xvfb-run: close OBS's
    // windows and wait 20 s, SIGKILL OBS and wait 10 s, then SIGTERM xvfb-run and block until it
    // is reaped.
    void stop() {
        if (runner_ <= 0) {
            return;
        }
        if (stop_politely(20s)) {
            return;
        }
        if (obs_pid() > 0) {
            kill(obs_, SIGKILL);
        }
        if (wait_runner(10s)) {
            return;
        }
        kill(runner_, SIGTERM);
        waitpid(runner_, nullptr, 0);
        runner_ = -1;
    }

    std::string logs() const {
        return "--- xvfb-run ---\n" + tail_of(root_ / "xvfb-run.log") + "\n--- obs ---\n" +
               tail_of(root_ / "obs.log");
    }
    std::string runner_log() const { return tail_of(root_ / "xvfb-run.log"); }

  private:
    fs::path pid_file() const { return root_ / "obs.pid"; }

    // Polls every 100 ms; returns true as soon as xvfb-run has been reaped, false when `limit`
    // passes first.
    bool wait_runner(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (runner_exited()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    fs::path root_;
    // `runner_` is xvfb-run's pid, -1 before a successful spawn or after it is reaped; `obs_` is
    // the pid the shell wrote, -1 until read.
    pid_t runner_ = -1;
    pid_t obs_ = -1;
};

// EVP_DecodeBlock decodes whole four-character groups and counts the zero bytes produced by '='
// padding, so the trailing '=' signs are counted and subtracted: "TWE=" decodes to 3 bytes, minus
// 1 pad gives "Ma". The buffer holds three bytes per group plus three spare; invalid input gives
// an empty string.
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    std::size_t pad = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++pad;
    }
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Width and height of a PNG that decodes whole.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& png) {
    // The whole image is decoded into an RGBA buffer and thrown away, so a PNG whose header is
    // fine but whose data is cut short gives no size; the context is freed on every path.
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> result;
    if (spng_get_ihdr(ctx, &ihdr) == 0 &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        std::vector<unsigned char> pixels(size);
        if (spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
            result = std::make_pair(ihdr.width, ihdr.height);
        }
    }
    spng_ctx_free(ctx);
    return result;
}

class RealObsTest : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> aw) {
        return test::run_on(rt, std::move(aw));
    }

    // The next event of `type` within `limit`; nothing when the stream ended or time passed.
    std::optional<ObsEvent> next_of(ObsEventStream& s, std::string type,
                                    std::chrono::milliseconds limit) {
        // Races the stream's next event against a timer set once, so `limit` bounds the whole wait
        // and not each event; events of other types are skipped and the race starts again. An
        // ended stream yields an empty event, which is returned as is.
        return run([](ObsEventStream& s, std::string type,
                      std::chrono::milliseconds limit) -> asio::awaitable<std::optional<ObsEvent>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            for (;;) {
                auto next = s.next();
                auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
                auto r = co_await (std::move(next) || std::move(expired));
                if (r.index() == 1) {
                    co_return std::nullopt;
                }
                auto ev = std::get<0>(std::move(r));
                if (!ev || ev->event_type == type) {
                    co_return ev;
                }
            }
        }(s, std::move(type), limit));
    }

    Runtime rt{2};
};

TEST_F(RealObsTest, ConnectionAgainstDebiansObs) {
    // Skips rather than fails where OBS, xvfb-run or Xvfb is absent.
    if (access(kObs, X_OK) != 0 || !find_on_path("xvfb-run") || !find_on_path("Xvfb")) {
        GTEST_SKIP() << "OBS Studio or Xvfb is not installed (scripts/setup installs both)";
    }
    test::TempDir dir;
    const auto port = free_port();
    const auto password = random_password();
    ObsUnderXvfb obs(dir.path(), port, password);
    ASSERT_TRUE(obs.started()) << "xvfb-run could not be started";
    // Only a runner that ended with one of these display errors in its log counts as a skip; every
    // other failure to greet within 90 s fails the test with both logs.
    if (!obs.wait_for_port(port, 90s)) {
        auto log = obs.runner_log();
        if (obs.runner_exited() &&
            (log.find("Xvfb failed") != std::string::npos ||
             log.find("Cannot establish any listening") != std::string::npos ||
             log.find("cannot open display") != std::string::npos)) {
            GTEST_SKIP() << "no display server could start: " << log;
        }
        FAIL() << "OBS did not greet on its WebSocket port\n" << obs.logs();
    }

    // The product's requirements turn this OBS away.
    {
        // With default options the required OBS version is refused during connection, before any
        // request is sent.
        auto r = run(connect_obs("127.0.0.1", port, password));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ObsErrorKind::ObsVersionRejected);
        EXPECT_EQ(r.error().text(), "obs studio version 29.0.2 doesn't match required >=30");
    }

    ObsConnectOptions admit29;
    // Lowers the requirement to 29 so this OBS is admitted for the rest of the test.
    admit29.obs_version = VersionRequirement::at_least(29);
    {
        // The one extra character makes authentication fail, which is reported as HandshakeFailed
        // rather than a version error.
        auto wrong = run(connect_obs("127.0.0.1", port, password + "x", admit29));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, ObsErrorKind::HandshakeFailed);
    }

    auto connected = run(connect_obs("localhost", port, password, admit29));
    ASSERT_TRUE(connected) << connected.error().text() << "\n" << obs.logs();
    auto& client = **connected;

    auto version = run(client.send_request("GetVersion"));
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ((*version)["obsVersion"], "29.0.2");
    EXPECT_EQ((*version)["rpcVersion"], 1);

    auto scene = run(client.send_request("GetCurrentProgramScene"));
    ASSERT_TRUE(scene) << scene.error().text();
    std::string scene_name = (*scene)["currentProgramSceneName"].get<std::string>();

    {
        // Asks for a PNG at the output size, then checks the decoded image really has those
        // dimensions.
        Json shot_request{{"sourceName", scene_name},
                          {"imageFormat", "png"},
                          {"imageWidth", 960},
                          {"imageHeight", 540}};
        auto shot = run(client.send_request("GetSourceScreenshot", shot_request));
        ASSERT_TRUE(shot) << shot.error().text();
        std::string url = (*shot)["imageData"].get<std::string>();
        const std::string prefix = "data:image/png;base64,";
        // rfind at position 0 is a prefix test: the answer must be a PNG data URL before the
        // base64 part is decoded.
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        auto size = png_size(base64_decode(url.substr(prefix.size())));
        ASSERT_TRUE(size);
        EXPECT_EQ(size->first, 960u);
        EXPECT_EQ(size->second, 540u);
    }

    // A scene without sources would make the replay buffer open a dialog instead of starting.
    Json colour{{"sceneName", scene_name},
                {"inputName", "Colour"},
                {"inputKind", "color_source_v3"},
                {"inputSettings", {{"color", 4283782485u}, {"width", 1280}, {"height", 720}}},
                {"sceneItemEnabled", true}};
    auto input = run(client.send_request("CreateInput", colour));
    ASSERT_TRUE(input) << input.error().text();

    // Subscribed before the replay buffer starts so the state-change events it sends are not
    // missed.
    auto events = client.subscribe_events();
    ASSERT_TRUE(events);
    auto started = run(client.send_request("StartReplayBuffer"));
    ASSERT_TRUE(started) << started.error().text() << "\n" << obs.logs();

    // The output starts after the answer.
    std::optional<ObsEvent> state;
    // Each wait allows 20 s for the next ReplayBufferStateChanged; a timeout or ended stream ends
    // the loop with `state` empty, which fails the assertion below.
    do {
        state = next_of(*events, "ReplayBufferStateChanged", 20s);
    } while (state && state->event_data()["outputState"] != "OBS_WEBSOCKET_OUTPUT_STARTED");
    ASSERT_TRUE(state) << obs.logs();

    // Saving needs buffered frames; ask again until OBS reports a saved file.
    std::optional<ObsEvent> saved;
    // Up to ten saves, each followed by a 5 s wait for ReplayBufferSaved, until one arrives.
    for (int attempt = 0; attempt < 10 && !saved; ++attempt) {
        auto save = run(client.send_request("SaveReplayBuffer"));
        ASSERT_TRUE(save) << save.error().text();
        saved = next_of(*events, "ReplayBufferSaved", 5s);
    }
    ASSERT_TRUE(saved) << obs.logs();
    fs::path clip = (*saved).event_data()["savedReplayPath"].get<std::string>();
    EXPECT_TRUE(fs::exists(clip)) << clip;
    // The clip must land in the `rec` folder that basic.ini set as the recording path.
    EXPECT_EQ(clip.parent_path(), dir.path() / "rec");

    // A second start while the buffer runs must be refused by OBS, not by the client.
    auto again = run(client.send_request("StartReplayBuffer"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ObsErrorKind::RequestFailed);
    EXPECT_EQ(again.error().code, 500);
    EXPECT_EQ(again.error().text(), "API error: OutputRunning");

    // A polite quit (with no output running, else OBS asks the user first): OBS says it is
    // exiting, the connection ends, and OBS is gone.
    auto stopped = run(client.send_request("StopReplayBuffer"));
    ASSERT_TRUE(stopped) << stopped.error().text();
    do {
        state = next_of(*events, "ReplayBufferStateChanged", 20s);
    } while (state && state->event_data()["outputState"] != "OBS_WEBSOCKET_OUTPUT_STOPPED");
    ASSERT_TRUE(state) << obs.logs();

    // The desktop scene as the packaged engine would get it, in this throw-away OBS: it runs
    // on X11 (xcb under Xvfb).
    {
        auto kinds = run(client.send_request("GetInputKindList"));
        ASSERT_TRUE(kinds) << kinds.error().text();
        // Picks the desktop capture input kind for an X11 session from the kinds this OBS lists.
        auto kind = desktop_input_kind(*kinds, DesktopSession::X11);
        ASSERT_TRUE(kind) << kinds->dump();
        EXPECT_EQ(*kind, "xshm_input");
        // This OBS is built without PipeWire: a Wayland session gets no desktop input.
        auto wayland = desktop_input_kind(*kinds, DesktopSession::Wayland);
        ASSERT_FALSE(wayland) << *wayland;
        EXPECT_EQ(wayland.error().text(), "API error: InvalidInputKind");

        // Then checks the result through OBS itself: the program scene, its single item, and that
        // item's kind and visibility.
        auto desktop = run(ensure_desktop_scene_for(client, DesktopSession::X11));
        ASSERT_TRUE(desktop) << desktop.error().text() << "\n" << obs.logs();
        auto program = run(client.send_request("GetCurrentProgramScene"));
        ASSERT_TRUE(program) << program.error().text();
        EXPECT_EQ((*program)["currentProgramSceneName"], "Corvantiquell");
        auto items =
            run(client.send_request("GetSceneItemList", Json{{"sceneName", "Corvantiquell"}}));
        ASSERT_TRUE(items) << items.error().text();
        ASSERT_EQ((*items)["sceneItems"].size(), 1u) << items->dump();
        const Json& item = (*items)["sceneItems"][0];
        EXPECT_EQ(item["sourceName"], "Escritorio");
        EXPECT_EQ(item["inputKind"], "xshm_input");
        EXPECT_EQ(item["sceneItemEnabled"], true);
        // With the kind's defaults it shows the whole screen.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        // Up to 20 screenshots 250 ms apart, until one decodes as a PNG; cutting at the first
        // comma skips the data URL header whatever image type it names.
        for (int attempt = 0; attempt < 20 && !size; ++attempt) {
            auto shot = run(client.send_request(
                "GetSourceScreenshot", Json{{"sourceName", "Escritorio"}, {"imageFormat", "png"}}));
            if (shot) {
                std::string url = (*shot)["imageData"].get<std::string>();
                size = png_size(base64_decode(url.substr(url.find(',') + 1)));
            }
            if (!size) {
                std::this_thread::sleep_for(250ms);
            }
        }
        ASSERT_TRUE(size) << obs.logs();
        EXPECT_EQ(*size, std::make_pair(1280u, 720u));
    }

    // A fresh stream taken just before quitting, so ExitStarted is read from it and not from
    // events left unread on `events`.
    auto quitting = client.subscribe_events();
    ASSERT_TRUE(quitting);
    // Asks OBS's windows to close and waits up to 30 s for xvfb-run to end after it.
    ASSERT_TRUE(obs.stop_politely(30s)) << obs.logs();
    auto exit_started = next_of(*quitting, "ExitStarted", 10s);
    EXPECT_TRUE(exit_started);
    // No event has type "none", so this reads past everything left and returns nothing when the
    // stream ends or 10 s pass.
    EXPECT_FALSE(next_of(*quitting, "none", 10s));
    // Once the connection has ended, no new event stream can be taken from it.
    EXPECT_FALSE(client.subscribe_events());
}

}  // namespace
}  // namespace cq
