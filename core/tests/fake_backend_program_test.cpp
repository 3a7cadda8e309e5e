/*
 * Runs the stand-alone fake backend as a child process and checks it end to end. Routes come from
 * a JSON file, and the listening address is taken from the first line the child prints. Three
 * requests exercise a JSON reply, a plain reply and a dropped connection. After SIGTERM the
 * request log is parsed line by line, and a scope guard kills and reaps the child if an assertion
 * returns early.
 */
#include "runtime/http_client.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace cq {
namespace {

// The stand-alone fake serves scripted replies and logs each request as one JSON line.
TEST(FakeBackendProgram, ServesRoutesFromAFileAndLogsRequests) {
    test::TempDir dir;
    test::write_file(dir.path() / "routes.json", R"([
        {"method": "GET", "path": "/api/profile", "status": 200,
         "body_json": {"plan": "pro"}, "headers": {"Content-Type": "application/json"}},
        {"method": "POST", "path": "/x", "status": 503, "body": "busy"},
        {"method": "POST", "path": "/x", "mode": "drop"}
    ])");
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except the copy dup2 places on its
    // stdout, which loses the flag. The parent then closes its own write end, so a dying child
    // yields end of file instead of a hang.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = std::string(CQ_BIN_DIR) + "/fake-backend";
    std::string routes = (dir.path() / "routes.json").string();
    std::string log = (dir.path() / "log.jsonl").string();
    char* argv[] = {prog.data(),   const_cast<char*>("--routes"),
                    routes.data(), const_cast<char*>("--log"),
                    log.data(),    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // An early failure must not leave the fake running.
    struct Reaper {
        pid_t& pid;
        // Signals only while pid is positive; after the normal waitpid the test sets it to -1, so
        // a reaped, possibly reused, process number is never killed.
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    std::string first;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // Reads one byte at a time, each wait bounded by ten seconds, so it stops right at the first
    // newline. base then drops both the prefix and that newline.
    while (first.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 &&
           ::read(out[0], &c, 1) == 1) {
        first.push_back(c);
    }
    ::close(out[0]);
    const std::string prefix = "listening on ";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string base = first.substr(prefix.size(), first.size() - prefix.size() - 1);

    auto request = [&](std::string method, std::string path) {
        http::Request r;
        r.method = std::move(method);
        r.url = base + path;
        r.timeouts = {5s, 5s};
        return test::perform_http(std::move(r));
    };
    auto profile = request("GET", "/api/profile?q=1");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->status, 200);
    EXPECT_EQ(profile->body.value(), R"({"plan":"pro"})");
    // Both POST /x routes match, and they answer in file order: first the 503, then the dropped
    // connection, which leaves no response at all.
    auto busy = request("POST", "/x");
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body.value(), "busy");
    EXPECT_FALSE(request("POST", "/x").has_value());  // dropped

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::istringstream lines(test::read_file(log));
    std::string line;
    std::vector<nlohmann::json> logged;
    while (std::getline(lines, line)) {
        logged.push_back(nlohmann::json::parse(line));
    }
    // The log has one line per request, the dropped one included, and the request line keeps the
    // query string.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0]["request_line"], "GET /api/profile?q=1 HTTP/1.1");
    EXPECT_EQ(logged[2]["request_line"], "POST /x HTTP/1.1");
}

}  // namespace
}  // namespace cq
