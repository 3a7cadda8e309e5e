#include "fakes/backend_answer_gate.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/headless_driver.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeReply;
using test::HeadlessDriver;
using Json = nlohmann::ordered_json;

// The program with no OBS to reach (no capture engine is launched), plus `env`.
std::vector<std::string> with_no_obs(std::vector<std::string> env) {
    env.emplace_back("OBS_WS_HOST=127.0.0.1");
    env.emplace_back("OBS_WS_PORT=1");
    return env;
}

// The program signed in through a session file in `home`, talking to `fake`, with no OBS.
std::vector<std::string> signed_in(const test::TempDir& home, const FakeBackend& fake) {
    const auto data = home.path() / "data";
    fs::create_directories(data / "Corvantiquell");
    test::write_file(data / "Corvantiquell" / "session.json",
                     R"({"access_token":"tok","refresh_token":"ref"})");
    return with_no_obs({"CORVANTIQUELL_DATA_DIR=" + data.string(),
                        "CORVANTIQUELL_VIDEO_DIR=" + (home.path() / "v").string(),
                        "CORVANTIQUELL_API_URL=" + fake.base_url()});
}

// One call's reply line, or an empty object when none came.
Json call(HeadlessDriver& h, const std::string& name, const Json& args = Json::object()) {
    auto reply = h.call(name, args);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << name;
    return reply ? *reply : Json::object();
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
    HeadlessDriver h(with_no_obs({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "data").string(),
                                  "CORVANTIQUELL_VIDEO_DIR=" + (home.path() / "videos").string(),
                                  "CORVANTIQUELL_AUTH_URL=" + fake.base_url(),
                                  "CORVANTIQUELL_AUTH_KEY=sb_publishable_e2e",
                                  "CORVANTIQUELL_API_URL=" + fake.base_url()}));

    EXPECT_EQ(call(h, "get_profile")["err"], "UNAUTHENTICATED: no hay sesión de usuario");
    EXPECT_TRUE(call(h, "list_history", Json({{"limit", -1}})).contains("err"));
    EXPECT_EQ(fake.request_count(), 0u);

    auto login = call(h, "login", Json({{"email", "a@b.c"}, {"password", "pw \"x\""}}));
    ASSERT_TRUE(login.contains("ok")) << login.dump();
    EXPECT_TRUE(login["ok"].is_null());
    auto session_file = home.path() / "data" / "Corvantiquell" / "session.json";
    EXPECT_EQ(test::read_file(session_file),
              R"({"access_token":"acc-new","refresh_token":"ref-new"})");
    struct stat st {};
    ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto profile = call(h, "get_profile");
    EXPECT_EQ(profile["ok"].dump(),
              R"({"email":"a@b.c","plan":"free","daily_limit":2,"used_today":0})");
    EXPECT_EQ(call(h, "get_session_status")["ok"], true);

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
    HeadlessDriver h(with_no_obs({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "data").string(),
                                  "CORVANTIQUELL_AUTH_URL=" + fake.base_url()}));
    EXPECT_EQ(call(h, "login", Json({{"email", "a"}, {"password", "b"}}))["err"],
              "Invalid login credentials");
    EXPECT_EQ(call(h, "get_session_status")["ok"], false);
    EXPECT_FALSE(fs::exists(home.path() / "data" / "Corvantiquell" / "session.json"));
}

TEST(BackendThroughHeadless, UnwritableSessionFileFailsTheSignIn) {
    test::TempDir home;
    test::write_file(home.path() / "blocker", "a file where the data folder should go");
    FakeBackend fake;
    fake.route("POST", "/auth/v1/token",
               FakeReply::json(200, R"({"access_token":"a","refresh_token":"r"})"));
    HeadlessDriver h(with_no_obs({"CORVANTIQUELL_DATA_DIR=" + (home.path() / "blocker").string(),
                                  "CORVANTIQUELL_AUTH_URL=" + fake.base_url()}));
    auto r = call(h, "login", Json({{"email", "a"}, {"password", "b"}}));
    ASSERT_TRUE(r.contains("err"));
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("no se pudo crear ")) << r.dump();
    EXPECT_EQ(call(h, "get_session_status")["ok"], false);
}

// `[0,0,…]` of about `bytes` bytes: JSON that only ends where the whole body has arrived.
std::string dense_array(std::size_t bytes) {
    std::string a = "[0";
    a.reserve(bytes + 2);
    while (a.size() < bytes) {
        a += ",0";
    }
    return a + "]";
}

TEST(BackendThroughHeadless, AnswersPastTheBodyBoundAreGivenUpThere) {
    FakeReply endless = FakeReply::json(200, dense_array(64 << 10));
    endless.mode = FakeReply::Mode::Endless;
    const FakeReply dense = FakeReply::json(200, dense_array(20 << 20));
    // The bound and the call's own time limit end the call with the same text; the bound's log
    // line says that it came first, however slowly the machine ran.
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        FakeReply reply;
        std::string error;
    };
    const Case cases[] = {
        {"endless profile", "GET", "/api/profile", endless,
         "respuesta de /api/profile inesperada: request or response body error"},
        {"dense profile", "GET", "/api/profile", dense,
         "respuesta de /api/profile inesperada: request or response body error"},
        {"endless analysis", "POST", "/api/analyze", endless,
         "respuesta de /api/analyze inesperada: request or response body error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        const auto clip = home.path() / "clip.mp4";
        test::write_file(clip, "not really a video");
        FakeBackend fake;
        fake.route(c.method, c.path, c.reply);
        HeadlessDriver h(signed_in(home, fake));

        std::string error;
        if (std::string_view(c.path) == "/api/analyze") {
            EXPECT_TRUE(
                call(h, "upload_manual_clip", Json({{"path", clip.string()}}))["ok"].is_null());
            ASSERT_TRUE(h.wait_events("clip-report-ready", 1, 150s));
            error = h.events("clip-report-ready").at(0)["error"].get<std::string>();
        } else {
            error = call(h, "get_profile")["err"].get<std::string>();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(h.wait_err("[http] la respuesta de " + fake.base_url() + c.path +
                               " se deja de leer: su cuerpo pasa de 16 MiB"));
        auto peak = test::peak_resident_mib(h.pid());
        ASSERT_TRUE(peak);
        if (test::kResidentSizeMeaningful) {
            EXPECT_LT(*peak, 128.0);
        }
        EXPECT_EQ(h.finish(), 0);
    }
}

// Polls `ready` until it holds; false once the limit passed.
bool wait_for(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ten large password changes at once while the backend holds its answers: the calls in flight
// share one memory bound, and a line past it waits for room, never refused for the others';
// every line is answered once the backend answers. An id larger than any caller needs is
// refused at once, so whatever the line, ten of them stay within the same bound.
TEST(BackendThroughHeadless, LargeCallsInFlightShareOneMemoryBound) {
    // An array of empty arrays about `bytes` long.
    auto empty_arrays = [](std::size_t bytes) {
        std::string text = "[[]";
        text.reserve(bytes + 4);
        while (text.size() < bytes) {
            text += ",[]";
        }
        return text + "]";
    };
    const std::string big_password(std::size_t{15} << 20, 'p');
    struct Case {
        const char* what;
        std::string id;  // JSON text; empty: the driver's own numbers
        const std::string& password;
    };
    static const std::string short_password = "pw";
    const Case cases[] = {
        {"15 MiB passwords", "", big_password},
        {"3 MiB ids of empty arrays", empty_arrays(std::size_t{3} << 20), short_password},
        {"15 MiB text ids", "\"" + std::string(std::size_t{15} << 20, 'i') + "\"", short_password},
    };
    constexpr std::size_t kLines = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        FakeBackend fake;
        fake.set_body_limit(64);
        fake.route("PATCH", "/api/profile", FakeReply::json(200, "{}"));
        test::BackendAnswerGate gate(fake, test::scaled(60s));
        HeadlessDriver h(signed_in(home, fake));
        const Json args = {{"newPassword", c.password}};
        const bool own_ids = c.id.empty();
        // Sent on a thread of their own: a line waiting for room holds back the lines after
        // it, while the backend's answers are opened here.
        // A program gone early is told by the answers' count.
        std::jthread sender([&] {
            try {
                for (std::size_t i = 0; i < kLines; ++i) {
                    if (own_ids) {
                        h.send("update_password", args);
                    } else {
                        h.send_raw(R"({"id":)" + c.id + R"(,"cmd":"update_password","args":)" +
                                   args.dump() + "}\n");
                    }
                }
            } catch (const std::exception&) {
            }
        });
        // The backend answers as soon as a call reaches it or a line was answered: the calls
        // taken in meanwhile must not reach their own time limit.
        ASSERT_TRUE(wait_for([&] { return gate.arrived() > 0 || !h.channel_lines().empty(); }));
        gate.open();
        ASSERT_TRUE(wait_for([&] { return h.channel_lines().size() >= kLines; }));
        sender.join();
        auto peak = test::peak_resident_mib(h.pid());
        ASSERT_TRUE(peak);
        std::printf("[figures] %s: peak %.1f MiB\n", c.what, *peak);

        // Each line is answered once: done, or refused for its id.
        const auto lines = h.channel_lines();
        EXPECT_EQ(lines.size(), kLines);
        std::set<int> ids;
        for (const auto& line : lines) {
            if (own_ids) {
                auto reply = Json::parse(line);
                EXPECT_EQ(reply.dump(), Json({{"id", reply["id"]}, {"ok", nullptr}}).dump());
                ids.insert(reply["id"].get<int>());
            } else {
                EXPECT_EQ(line, R"({"id":null,"err":"línea de orden no válida: el id pasa de 1024 )"
                                R"(bytes"})");
            }
        }
        EXPECT_EQ(ids.size(), own_ids ? kLines : 0u);
        EXPECT_EQ(fake.request_count(), own_ids ? kLines : 0u);
        if (test::kResidentSizeMeaningful) {
            // The bound (160 MiB), the line being read (16 MiB) and the program itself.
            EXPECT_LT(*peak, 224.0);
        }

        auto later = h.call("update_password", Json({{"newPassword", big_password}}));
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->contains("ok")) << later->dump().substr(0, 200);
        EXPECT_EQ(h.finish(), 0);
    }
}

// A signal ends the program while a line waits for room: the line is refused, the calls held by
// the backend are not waited for, and none reaches its own time limit first.
TEST(BackendThroughHeadless, ASignalEndsALinesWaitForRoom) {
    test::TempDir home;
    FakeBackend fake;
    fake.set_body_limit(64);
    fake.route("PATCH", "/api/profile", FakeReply::json(200, "{}"));
    test::BackendAnswerGate gate(fake, test::scaled(60s));
    HeadlessDriver h(signed_in(home, fake));
    const Json args = {{"newPassword", std::string(std::size_t{15} << 20, 'p')}};
    // Ten lines need more than the bound; those the program does not read stay in the pipe, and
    // writing on once it is gone fails rather than ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    std::jthread sender([&] {
        try {
            for (int i = 0; i < 10; ++i) {
                h.send("update_password", args);
            }
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(wait_for([&] { return gate.arrived() > 0; }));
    // Most likely a line waits once nothing has moved for a while; the answers below hold
    // whenever the signal comes.
    for (int quiet = 0; quiet < 10;) {
        const auto arrived = gate.arrived();
        std::this_thread::sleep_for(100ms);
        quiet = gate.arrived() == arrived ? quiet + 1 : 0;
    }
    ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
    auto code = h.wait_exit(test::scaled(30s));
    gate.open();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // The line waiting when the signal came, if one was.
    const auto lines = h.channel_lines();
    EXPECT_LE(lines.size(), 1u);
    for (const auto& line : lines) {
        EXPECT_EQ(line,
                  R"({"id":null,"err":"línea de orden rechazada: las órdenes en curso ya ocupan )"
                  R"(demasiada memoria"})");
    }
}

}  // namespace
}  // namespace cq
