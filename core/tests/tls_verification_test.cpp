#include "runtime/http_client.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace cq {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Returns -1 when posix_spawn fails, for example when the path does not exist. args[0] is both the
// program path and argv[0].
pid_t spawn(std::vector<std::string> args, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A server whose certificate nobody vouches for must be refused before any request is sent.
TEST(TlsVerification, UntrustedCertificateFailsToSend) {
    if (!std::filesystem::exists(kOpenssl)) {
        GTEST_SKIP() << "openssl program not installed";
    }
    test::TempDir dir;
    auto key = (dir.path() / "k.pem").string();
    auto cert = (dir.path() / "c.pem").string();
    pid_t gen = spawn({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                       "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                      -1);
    ASSERT_GT(gen, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(gen, &status, 0), gen);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // O_CLOEXEC keeps the pipe out of the child, apart from the write end that dup2 copies onto
    // stdout. The parent closes its own write end so that read sees end of file if the server
    // exits.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t server =
        spawn({kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"},
              out[1]);
    ::close(out[1]);
    ASSERT_GT(server, 0);
    // Kills and reaps the server on every way out of the test, including an ASSERT that returns
    // early.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{server};

    std::string text;
    pollfd p{out[0], POLLIN, 0};
    char c;
    // Reads one byte at a time, waiting up to 10 seconds for each, until a whole line containing
    // ACCEPT has arrived. The port is the text after the last colon minus the newline:
    // "...:4433\n" gives "4433".
    while (text.find("ACCEPT") == std::string::npos || text.back() != '\n') {
        if (::poll(&p, 1, 10000) <= 0 || ::read(out[0], &c, 1) != 1) {
            break;
        }
        text.push_back(c);
    }
    ::close(out[0]);
    auto colon = text.rfind(':');
    ASSERT_NE(colon, std::string::npos) << text;
    std::string port = text.substr(colon + 1, text.size() - colon - 2);

    http::Request req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + port + "/api/profile";
    req.headers.emplace_back("Authorization", "Bearer secret");
    req.timeouts = {10s, 10s};
    auto res = test::perform_http(std::move(req));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().stage, http::Failure::Stage::Send);
    EXPECT_EQ(res.error().description,
              "error sending request for url (https://127.0.0.1:" + port + "/api/profile)");
}

}  // namespace
}  // namespace cq
