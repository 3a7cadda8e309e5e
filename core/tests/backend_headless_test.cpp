#include "fakes/fake_backend.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeReply;
using Json = nlohmann::ordered_json;

// The headless driver, fed one line at a time; replies are read from its fd 3.
class Headless {
  public:
    explicit Headless(const std::vector<std::string>& extra_env) {
        int in[2], ch[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(ch, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, ch[1], 3);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (!v.starts_with("CORVANTIQUELL_") && !v.starts_with("OBS_WS_")) {
                env.emplace_back(v);
            }
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // An OBS of the user's that is never there: no capture engine is launched.
        env.emplace_back("OBS_WS_HOST=127.0.0.1");
        env.emplace_back("OBS_WS_PORT=1");
        std::vector<char*> envp;
        for (auto& s : env) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string prog = std::string(CQ_BIN_DIR) + "/corvantiquell-headless";
        char* argv[] = {prog.data(), nullptr};
        int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(ch[1]);
        in_ = in[1];
        replies_ = ch[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the headless driver");
        }
    }
    ~Headless() {
        close_input();
        if (pid_ > 0) {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        ::close(replies_);
    }

    void send(const Json& line) {
        std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    // The reply line with this id; waits up to 30 s.
    Json reply(int id) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                Json line = Json::parse(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                if (line.contains("id") && line["id"] == id) {
                    return line;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "no reply " << id;
                return Json();
            }
            pollfd p{replies_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(replies_, buf, sizeof buf);
            if (n <= 0) {
                ADD_FAILURE() << "reply channel closed before reply " << id;
                return Json();
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int replies_ = -1;
    std::string buffer_;
};

Json cmd(int id, const char* name, Json args = Json::object()) {
    Json line = Json::object();
    line["id"] = id;
    line["cmd"] = name;
    line["args"] = std::move(args);
    return line;
}

TEST(BackendThroughHeadless, SignInWritesTheSessionAndLaterCallsCarryTheToken) {
    test::TempDir home;
    FakeBackend fake;
    fake.route("POST", "/auth/v1/token",
               FakeReply::json(200, R"({"access_token":"acc-new","refresh_token":"ref-new",)"
                                    R"("user":{"email":"a@b.c"}})"));
    fake.route("GET", "/api/profile",
               FakeReply::json(200, R"({"email":"a@b.c","plan":"free","daily_limit":2,)"
                                    R"("used_today":0})"));
    Headless h({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "data").string(),
                "CORVANTIQUELL_VIDEO_DIR=" + (home.path() / "videos").string(),
                "CORVANTIQUELL_AUTH_URL=" + fake.base_url(),
                "CORVANTIQUELL_AUTH_KEY=sb_publishable_e2e",
                "CORVANTIQUELL_API_URL=" + fake.base_url()});

    h.send(cmd(1, "get_profile"));
    EXPECT_EQ(h.reply(1)["err"], "UNAUTHENTICATED: no hay sesión de usuario");
    h.send(cmd(2, "list_history", {{"limit", -1}}));
    EXPECT_TRUE(h.reply(2).contains("err"));
    EXPECT_EQ(fake.request_count(), 0u);

    h.send(cmd(3, "login", {{"email", "a@b.c"}, {"password", "pw \"x\""}}));
    auto login = h.reply(3);
    ASSERT_TRUE(login.contains("ok")) << login.dump();
    EXPECT_TRUE(login["ok"].is_null());
    auto session_file = home.path() / "data" / "Corvantiquell" / "session.json";
    EXPECT_EQ(test::read_file(session_file),
              R"({"access_token":"acc-new","refresh_token":"ref-new"})");
    struct stat st {};
    ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    h.send(cmd(4, "get_profile"));
    auto profile = h.reply(4);
    EXPECT_EQ(profile["ok"].dump(),
              R"({"email":"a@b.c","plan":"free","daily_limit":2,"used_today":0})");
    h.send(cmd(5, "get_session_status"));
    EXPECT_EQ(h.reply(5)["ok"], true);

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("apikey"), "sb_publishable_e2e");
    EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"pw \"x\""})");
    EXPECT_EQ(reqs[1].request_line, "GET /api/profile HTTP/1.1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer acc-new");
}

TEST(BackendThroughHeadless, RefusedSignInStoresNothing) {
    test::TempDir home;
    FakeBackend fake;
    fake.route("POST", "/auth/v1/token",
               FakeReply::json(400, R"({"error_description":"Invalid login credentials"})"));
    Headless h({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "data").string(),
                "CORVANTIQUELL_AUTH_URL=" + fake.base_url()});
    h.send(cmd(1, "login", {{"email", "a"}, {"password", "b"}}));
    EXPECT_EQ(h.reply(1)["err"], "Invalid login credentials");
    h.send(cmd(2, "get_session_status"));
    EXPECT_EQ(h.reply(2)["ok"], false);
    EXPECT_FALSE(fs::exists(home.path() / "data" / "Corvantiquell" / "session.json"));
}

TEST(BackendThroughHeadless, UnwritableSessionFileFailsTheSignIn) {
    test::TempDir home;
    test::write_file(home.path() / "blocker", "a file where the data folder should go");
    FakeBackend fake;
    fake.route("POST", "/auth/v1/token",
               FakeReply::json(200, R"({"access_token":"a","refresh_token":"r"})"));
    Headless h({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "blocker").string(),
                "CORVANTIQUELL_AUTH_URL=" + fake.base_url()});
    h.send(cmd(1, "login", {{"email", "a"}, {"password", "b"}}));
    auto r = h.reply(1);
    ASSERT_TRUE(r.contains("err"));
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("no se pudo crear ")) << r.dump();
    h.send(cmd(2, "get_session_status"));
    EXPECT_EQ(h.reply(2)["ok"], false);
}

}  // namespace
}  // namespace cq
