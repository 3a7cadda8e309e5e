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
#include <functional>
#include <mutex>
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
        const auto data = home.path() / "data";
        fs::create_directories(data / "Corvantiquell");
        test::write_file(data / "Corvantiquell" / "session.json",
                         R"({"access_token":"tok","refresh_token":"ref"})");
        const auto clip = home.path() / "clip.mp4";
        test::write_file(clip, "not really a video");
        FakeBackend fake;
        fake.route(c.method, c.path, c.reply);
        HeadlessDriver h(with_no_obs({"CORVANTIQUELL_DATA_DIR=" + data.string(),
                                      "CORVANTIQUELL_VIDEO_DIR=" + (home.path() / "v").string(),
                                      "CORVANTIQUELL_API_URL=" + fake.base_url()}));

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

// Ten 15 MiB password changes at once while the backend holds its answers: the calls in flight
// share one memory bound, so a line past it is refused with its own error; those taken in
// complete once the backend answers, and large calls are taken in again afterwards.
TEST(BackendThroughHeadless, LargeCallsInFlightShareOneMemoryBound) {
#if defined(__SANITIZE_THREAD__)
    // Each 15 MiB line takes seconds to read there, so the first calls pass the backend call's
    // own 15 s limit before the refusals come; the count shared across threads is tested in
    // command_memory_test.
    GTEST_SKIP() << "needs a build that reads a 15 MiB line in well under a second";
#endif
    test::TempDir home;
    const auto data = home.path() / "data";
    fs::create_directories(data / "Corvantiquell");
    test::write_file(data / "Corvantiquell" / "session.json",
                     R"({"access_token":"tok","refresh_token":"ref"})");
    FakeBackend fake;
    fake.set_body_limit(64);
    fake.route("PATCH", "/api/profile", FakeReply::json(200, "{}"));
    test::BackendAnswerGate gate(fake, test::scaled(60s));
    HeadlessDriver h(with_no_obs({"CORVANTIQUELL_DATA_DIR=" + data.string(),
                                  "CORVANTIQUELL_VIDEO_DIR=" + (home.path() / "v").string(),
                                  "CORVANTIQUELL_API_URL=" + fake.base_url()}));
    const std::string refused =
        R"({"id":null,"err":"línea de orden rechazada: las órdenes en curso ya ocupan )"
        R"(demasiada memoria"})";
    auto refusals = [&] {
        const auto lines = h.channel_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), refused));
    };

    constexpr std::size_t kLines = 10;
    const Json args = {{"newPassword", std::string(std::size_t{15} << 20, 'p')}};
    std::vector<int> ids;
    for (std::size_t i = 0; i < kLines; ++i) {
        ids.push_back(h.send("update_password", args));
    }
    // The backend answers as soon as the first line was refused: the calls sent on meanwhile
    // must not reach their own time limit.
    ASSERT_TRUE(wait_for([&] { return refusals() >= 1; })) << gate.arrived() << " sent";
    const std::size_t sent = gate.arrived();
    EXPECT_GE(sent, 1u);
    gate.open();

    // Every line is answered once: refused, or done once the backend answered.
    auto answers = [&] {
        std::vector<Json> out;
        for (const auto& line : h.channel_lines()) {
            auto reply = Json::parse(line, nullptr, false);
            if (reply.is_object() && reply["id"].is_number()) {
                out.push_back(reply);
            }
        }
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return answers().size() + refusals() >= kLines; }));
    const auto answered = answers();
    EXPECT_EQ(answered.size() + refusals(), kLines);
    EXPECT_GE(answered.size(), sent);
    for (const auto& reply : answered) {
        EXPECT_EQ(reply.dump(), Json({{"id", reply["id"]}, {"ok", nullptr}}).dump());
    }
    // The first line met nothing else in flight.
    EXPECT_TRUE(std::any_of(answered.begin(), answered.end(),
                            [&](const Json& reply) { return reply["id"] == ids.front(); }));

    auto later = h.call("update_password", args);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->contains("ok")) << later->dump().substr(0, 200);
    EXPECT_EQ(fake.request_count(), answered.size() + 1);
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace cq
