// The embedded page in the real GUI program under a private X server, signed in through a
// seeded session.json, with the backend faked. A driver script added to the page (see
// tests/shell/page_driver_main.cpp) clicks through it and reports what it shows.

#include "fakes/fake_backend.hpp"
#include "json/json.hpp"
#include "shell/session_bus.hpp"
#include "shell/x_session.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace cq::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "corvantiquell-page-driver";
constexpr const char* kAccessToken = "tok-acceso.1";
constexpr const char* kCheckoutTitle = "Pago — Corvantiquell Pro";

// The shell commands the main page may call; from the checkout window each is refused.
constexpr const char* kShellKeys =
    "['plugin:app|version','plugin:app|name','plugin:window|title','plugin:window|inner_size']";

// The checkout page reports whether it sees the bridge, and from which address; then it tries
// the shell commands through whatever it has and reports how each ended.
const std::string kPayPage =
    std::string(
        "<!DOCTYPE html><html><head><title>x</title></head><body>pago<script>"
        "fetch('/report?bridge=' + typeof window.cqShell + '&handler=' + typeof "
        "(window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers.cqShell) + '&at=' + "
        "encodeURIComponent(location.search));"
        "const attempt = async (key) => {"
        "  try { await window.cqShell.invoke(key, {}); return 'admitted'; } catch (e) {}"
        "  try { await window.webkit.messageHandlers.cqShell.postMessage("
        "    JSON.stringify({ cmd: key, args: {} })); return 'admitted'; } catch (e) {}"
        "  return 'refused';"
        "};"
        "Promise.all(") +
    kShellKeys +
    ".map(attempt)).then((r) => "
    "  fetch('/report?keys=' + r.join(',') + '&at=' + encodeURIComponent(location.search)));"
    "</script></body></html>";

// A local port nothing listens on (bound, then released).
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// The driven program, copied alone into an empty folder, signed in, with private folders.
struct DrivenGui {
    DrivenGui(XServer& x, const std::string& api_url) {
        const auto data = dir.path() / "data";
        fs::create_directories(data / "Corvantiquell");
        write_file(data / "Corvantiquell" / "session.json",
                   std::string(R"({"access_token":")") + kAccessToken +
                       R"(","refresh_token":"tok-renovar"})");
        fs::copy_file(fs::path(CQ_BIN_DIR) / kProgram, dir.path() / kProgram);
        auto env = x.env();
        env.merge(bus.env());
        env["HOME"] = (dir.path() / "home").string();
        env["XDG_DATA_HOME"] = (dir.path() / "home/data").string();
        env["XDG_CACHE_HOME"] = (dir.path() / "home/cache").string();
        env["CORVANTIQUELL_DATA_DIR"] = data.string();
        env["CORVANTIQUELL_VIDEO_DIR"] = (dir.path() / "videos").string();
        env["CORVANTIQUELL_API_URL"] = api_url;
        env["CORVANTIQUELL_AUTH_URL"] = api_url;
        // An OBS of its own that is not there: nothing is launched and nothing answers.
        env["OBS_WS_HOST"] = "127.0.0.1";
        env["OBS_WS_PORT"] = std::to_string(closed_port());
        proc.emplace(std::vector<std::string>{(dir.path() / kProgram).string()}, env,
                     dir.path().string());
    }
    ~DrivenGui() {
        if (proc && proc->running()) {
            kill(proc->pid(), SIGTERM);
            proc->wait_exit();
        }
    }

    // The value of the driver's next "[driver] <what> <json>" line; a failure report ends the
    // wait at once.
    Json report(const std::string& what) {
        const std::string prefix = "[driver] " + what + " ";
        // Lines are offered in order from the first: skip those already taken.
        std::size_t index = 0;
        auto line = proc->wait_line([&](const std::string& l) {
            return index++ >= taken_ &&
                   (l.starts_with(prefix) || l.starts_with("[driver] failed "));
        });
        taken_ = index;
        if (!line) {
            ADD_FAILURE() << "no report '" << what << "'";
            return Json();
        }
        if (!line->starts_with(prefix)) {
            ADD_FAILURE() << *line;
            return Json();
        }
        return Json::parse(line->substr(prefix.size()));
    }
    // Lets the driver go on past its next wait.
    void go_ahead() { kill(proc->pid(), SIGUSR2); }

    // The dispatcher's answers so far, as "<name> <args> ok|err <value>".
    std::vector<std::string> answers(const std::string& name = {}) {
        std::vector<std::string> out;
        const std::string prefix = "[driver] answer " + name;
        for (auto& l : proc->out_lines()) {
            if (l.starts_with(prefix)) {
                out.push_back(l.substr(16));
            }
        }
        return out;
    }

    SessionBus bus;
    TempDir dir;
    std::optional<Child> proc;

  private:
    std::size_t taken_ = 0;  // stdout lines already read by report()
};

Window one_viewable(XServer& x, const std::string& title) {
    std::vector<Window> wins;
    EXPECT_TRUE(wait_until([&] {
        wins = x.windows_named(title);
        return wins.size() == 1 && x.viewable(wins[0]);
    })) << "windows titled "
        << title << ": " << wins.size();
    return wins.size() == 1 ? wins[0] : 0;
}

int exit_code(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(PageWindow, StartsSignedInOnTheSessionPanelWithTheCoresCaptureStatus) {
    XServer x;
    FakeBackend backend;
    DrivenGui gui(x, backend.base_url());
    one_viewable(x, "Corvantiquell");

    Json start = gui.report("start");
    ASSERT_TRUE(start.is_object());
    EXPECT_EQ(start["view"], "app-view");
    EXPECT_EQ(start["nav"], true);
    EXPECT_EQ(start["tab"], "app-view");

    EXPECT_EQ(gui.answers("get_session_status"),
              std::vector<std::string>{"get_session_status {} ok true"});
    // The line shows what the core answered to the page's one status request.
    const auto status = gui.answers("get_capture_status");
    ASSERT_EQ(status.size(), 1u);
    const std::string ok = "get_capture_status {} ok ";
    ASSERT_TRUE(status[0].starts_with(ok)) << status[0];
    const Json answer = Json::parse(status[0].substr(ok.size()));
    ASSERT_TRUE(answer.is_object()) << status[0];
    const bool connected = answer.value("connected", false);
    EXPECT_EQ(start["connected"],
              connected ? "OBS conectado."
                        : "OBS no conectado. Los botones de abajo no van a grabar nada hasta que "
                          "se reconecte.");
    EXPECT_EQ(start["dot"], connected ? "status-dot dot-live" : "status-dot dot-off");
    const Json problem = answer.value("last_problem", Json());
    if (problem.is_string() && !problem.get<std::string>().empty()) {
        EXPECT_EQ(start["problem"], problem);
    } else {
        EXPECT_TRUE(start["problem"].is_null()) << start.dump();
    }
    // Nothing on the way asked the backend for anything.
    EXPECT_EQ(backend.request_count(), 0u);

    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(PageWindow, ThePageReadsTheShellsAnswersButCannotChangeItsWindow) {
    XServer x;
    FakeBackend backend;
    DrivenGui gui(x, backend.base_url());
    const Window main = one_viewable(x, "Corvantiquell");
    ASSERT_NE(main, 0u);
    // The desktop knows the program by its package name.
    EXPECT_EQ(x.wm_class(main), std::make_pair(std::string("corvantiquell-desktop"),
                                               std::string("Corvantiquell Desktop")));

    Json shell = gui.report("shell");
    ASSERT_TRUE(shell.is_object());
    const auto ok = [](Json v) { return Json{{"ok", std::move(v)}}; };
    const auto refused = [](const std::string& key) {
        return Json{{"err", "comando del shell no permitido: " + key + " (ventana \"main\")"}};
    };
    EXPECT_EQ(shell["plugin:app|version"], ok("0.1.0"));
    EXPECT_EQ(shell["plugin:app|name"], ok("Corvantiquell Desktop"));
    EXPECT_EQ(shell["plugin:app|identifier"], ok("com.corvantiquell.desktop"));
    EXPECT_EQ(shell["plugin:window|title"], ok("Corvantiquell"));
    EXPECT_EQ(shell["plugin:window|inner_size"], ok(Json{{"width", 800}, {"height", 600}}));
    EXPECT_EQ(shell["plugin:window|is_visible"], ok(true));
    EXPECT_EQ(shell["plugin:window|get_all_windows"], ok(Json::array({"main"})));
    EXPECT_EQ(shell["plugin:path|join"], ok("b"));
    EXPECT_EQ(shell["plugin:window|set_size"], refused("plugin:window|set_size"));
    EXPECT_EQ(shell["plugin:window|set_title"], refused("plugin:window|set_title"));
    EXPECT_EQ(shell["plugin:menu|new"],
              (Json{{"err", "comando del shell no disponible: plugin:menu|new"}}));
    EXPECT_EQ(shell["plugin:event|emit"], ok(nullptr));
    EXPECT_EQ(shell["echo"], (Json{{"n", 1}}));

    // The refused calls left the window as it was.
    EXPECT_EQ(x.size(main), std::make_pair(800, 600));
    EXPECT_EQ(one_viewable(x, "Corvantiquell"), main);
    EXPECT_TRUE(x.windows_named("otro").empty());

    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

TEST(PageWindow, EachTabReachesTheBackendAndCheckoutOpensItsOwnWindowAgainAndAgain) {
    XServer x;
    TinyHttp pay({{"/pay", kPayPage}, {"/report", ""}});
    const std::string pay_url = "http://127.0.0.1:" + std::to_string(pay.port()) + "/pay";
    FakeBackend backend;
    backend.route("GET", "/api/analyses/history",
                  FakeReply::json(200, R"({"items":[{"id":"a1","created_at":"2024-05-01",)"
                                       R"("confidence":"Alta"}],"next_cursor":null})"));
    backend.route("GET", "/api/analyses/dashboard-summary",
                  FakeReply::json(200, R"({"totalAnalyses":3,"activityLast7Days":[],)"
                                       R"("blockDistribution":[]})"));
    backend.route("GET", "/api/profile",
                  FakeReply::json(200, R"({"email":"ana@example.com","plan":"free",)"
                                       R"("daily_limit":5,"used_today":1})"));
    backend.route("POST", "/api/stripe/checkout",
                  FakeReply::json(200, R"({"url":")" + pay_url + R"(?n=1"})"));
    backend.route("POST", "/api/stripe/checkout",
                  FakeReply::json(200, R"({"url":")" + pay_url + R"(?n=2"})"));
    DrivenGui gui(x, backend.base_url());
    ASSERT_TRUE(gui.report("start").is_object());
    gui.go_ahead();

    // Each view shows the fake's answer.
    const std::vector<std::pair<std::string, Json>> views = {{"history-view", 1},
                                                             {"dashboard-view", "3"},
                                                             {"profile-view", "ana@example.com"},
                                                             {"pricing-view", 2}};
    for (const auto& [view, value] : views) {
        Json tab = gui.report("tab");
        ASSERT_TRUE(tab.is_object());
        EXPECT_EQ(tab["view"], view);
        EXPECT_TRUE(tab["error"].is_null()) << tab.dump();
        EXPECT_EQ(tab["data"], true) << tab.dump();
        EXPECT_EQ(tab["value"], value) << tab.dump();
    }

    Json first = gui.report("checkout");
    EXPECT_EQ(first["status"], "") << first.dump();
    const Window checkout = one_viewable(x, kCheckoutTitle);
    ASSERT_NE(checkout, 0u);
    EXPECT_EQ(x.size(checkout), std::make_pair(480, 720));
    EXPECT_TRUE(pay.wait_request([](const std::string& t) { return t == "/pay?n=1"; }));
    EXPECT_TRUE(pay.wait_request([](const std::string& t) {
        return t == "/report?bridge=undefined&handler=undefined&at=%3Fn%3D1";
    })) << "the checkout page saw the bridge or did not load";
    EXPECT_TRUE(pay.wait_request([](const std::string& t) {
        return t == "/report?keys=refused,refused,refused,refused&at=%3Fn%3D1";
    })) << "a shell command was admitted from the checkout window";

    // Closed, it only hides; asked for again, it comes back with the new address.
    x.request_close(checkout);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(checkout); }));
    gui.go_ahead();
    Json second = gui.report("checkout");
    EXPECT_EQ(second["status"], "") << second.dump();
    EXPECT_EQ(one_viewable(x, kCheckoutTitle), checkout);
    EXPECT_EQ(x.size(checkout), std::make_pair(480, 720));
    EXPECT_TRUE(pay.wait_request([](const std::string& t) { return t == "/pay?n=2"; }));
    EXPECT_TRUE(pay.wait_request([](const std::string& t) {
        return t == "/report?bridge=undefined&handler=undefined&at=%3Fn%3D2";
    }));
    EXPECT_TRUE(gui.report("done").is_null());

    // What the page asked the core for, with the exact arguments.
    std::vector<std::string> commands;
    for (auto& a : gui.answers()) {
        commands.push_back(
            a.substr(0, a.find(" ok ") == std::string::npos ? a.size() : a.find(" ok ")));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "get_session_status {}",
                            "get_capture_status {}",
                            R"(list_history {"cursor":null,"limit":20})",
                            R"(get_dashboard_stats {"range":null})",
                            "get_profile {}",
                            "get_pricing_plans {}",
                            "start_checkout {}",
                            "start_checkout {}",
                        }));

    // And what reached the backend: one request per backend call, each with the session's
    // access token and nothing else to authenticate it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GET", "/api/analyses/history?limit=20"},
        {"GET", "/api/analyses/dashboard-summary"},
        {"GET", "/api/profile"},
        {"POST", "/api/stripe/checkout"},
        {"POST", "/api/stripe/checkout"},
    };
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(requests[i].request_line);
        EXPECT_EQ(requests[i].method, expected[i].first);
        EXPECT_EQ(requests[i].target, expected[i].second);
        EXPECT_EQ(requests[i].header_count("Authorization"), 1u);
        EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + kAccessToken);
        EXPECT_EQ(requests[i].body_size, 0u);
    }

    kill(gui.proc->pid(), SIGTERM);
    EXPECT_EQ(exit_code(gui.proc->wait_exit()), 0);
}

}  // namespace
}  // namespace cq::test
