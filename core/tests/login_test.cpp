/*
 * Tests the password sign-in against a fake HTTP backend. Each test points the auth URL and key
 * environment variables at the fake and builds an AppState on a two-thread runtime. Each login is
 * run as a coroutine on that runtime and awaited through a future. A saver callback records every
 * session it is handed, under a mutex. The tests check the request sent, the error texts for
 * refused or unexpected replies, and that the held session changes only after a successful save.
 */
#include "backend/login.hpp"
#include "fakes/fake_backend.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeBackend;
using test::FakeReply;

constexpr const char* kTokenPath = "/auth/v1/token";

class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last argument 1 overwrites any existing value.
        setenv("CORVANTIQUELL_AUTH_URL", fake.base_url().c_str(), 1);
        setenv("CORVANTIQUELL_AUTH_KEY", "sb_publishable_test-key_0123456789abcdefghijklm", 1);
        // The state is built after the variables are set, on the runtime that runs the logins.
        state = std::make_unique<AppState>(rt, std::nullopt);
    }
    void TearDown() override {
        // Removed so that the fake's address does not leak into later tests.
        unsetenv("CORVANTIQUELL_AUTH_URL");
        unsetenv("CORVANTIQUELL_AUTH_KEY");
    }

    SessionSaver recording_saver() {
        // Records every session it is handed, under saved_mu because the login may call it from a
        // runtime thread.
        return [this](const Session& s) -> std::expected<void, std::string> {
            std::lock_guard lk(saved_mu);
            saved.push_back(s);
            return {};
        };
    }
    std::expected<Json, std::string> login_as(std::string email, std::string password,
                                              SessionSaver save) {
        // Blocks the test thread until the coroutine finishes on the runtime.
        return asio::co_spawn(rt.executor(), login(*state, email, password, std::move(save)),
                              asio::use_future)
            .get();
    }
    // Copies the held session while holding its lock.
    std::optional<Session> held() { return *state->auth_session.lock_blocking(); }

    Runtime rt{2};
    FakeBackend fake;
    std::unique_ptr<AppState> state;
    std::mutex saved_mu;
    std::vector<Session> saved;
};

TEST_F(Login, SendsThePasswordGrantAndKeepsTheTokens) {
    fake.route(
        "POST", kTokenPath,
        FakeReply::json(200, R"({"access_token":"acc","token_type":"bearer",)"
                             R"("expires_in":3600,"user":{"id":"u"},"refresh_token":"ref"})"));
    // The email is sent as given, spaces and case included, and an empty password is still sent.
    auto r = login_as(" Ana@Example.com ", "", recording_saver());
    ASSERT_TRUE(r.has_value()) << r.error();
    // On success login yields a null Json.
    EXPECT_TRUE(r->is_null());
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.request_line, "POST /auth/v1/token?grant_type=password HTTP/1.1");
    EXPECT_EQ(req.header("apikey"), "sb_publishable_test-key_0123456789abcdefghijklm");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The password grant carries only the apikey header, with no Authorization.
    EXPECT_FALSE(req.header("Authorization").has_value());
    EXPECT_EQ(req.body, R"({"email":" Ana@Example.com ","password":""})");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (Session{"acc", "ref"}));
    EXPECT_EQ(held(), (Session{"acc", "ref"}));

    // A later sign-in replaces the session.
    fake.clear_routes();
    fake.route("POST", kTokenPath,
               FakeReply::json(200, R"({"access_token":"acc2","refresh_token":"ref2"})"));
    ASSERT_TRUE(login_as("a", "b", recording_saver()).has_value());
    EXPECT_EQ(held(), (Session{"acc2", "ref2"}));
}

TEST_F(Login, RefusalsAndUnexpectedAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // A string error_description is used as the message, even when empty; a null one falls back to
    // msg. Otherwise the message gives the status with its standard reason phrase, and a 200 body
    // without both tokens is a decoding error.
    const Case cases[] = {
        {400, R"({"error_description":"Invalid login credentials","msg":"m"})",
         "Invalid login credentials"},
        {400, R"({"error_description":null,"msg":"Email not confirmed"})", "Email not confirmed"},
        {400, R"({"error_description":"","msg":"m"})", ""},
        {400, R"({"error":"invalid_grant"})", "login rechazado (400 Bad Request)"},
        {400, R"({"error_description":5})", "login rechazado (400 Bad Request)"},
        {502, "<html>bad gateway</html>", "login rechazado (502 Bad Gateway)"},
        {401, "", "login rechazado (401 Unauthorized)"},
        {520, "", "login rechazado (520 <unknown status code>)"},
        {200, R"({"access_token":"a"})",
         "respuesta de login inesperada: error decoding response body"},
        {200, R"({"access_token":"a","refresh_token":null})",
         "respuesta de login inesperada: error decoding response body"},
        {204, "", "respuesta de login inesperada: error decoding response body"},
    };
    for (const auto& c : cases) {
        fake.clear_routes();
        FakeReply reply = FakeReply::json(c.status, c.body);
        // The phrase sent on the wire is ignored; the messages show the standard phrase for the
        // status instead.
        reply.reason = "Phrase From The Wire";
        fake.route("POST", kTokenPath, reply);
        auto r = login_as("a@b.c", "pw", recording_saver());
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error(), c.error);
    }
    // After all these failures, nothing was saved and no session is held.
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(held().has_value());
}

TEST_F(Login, FailedSaveLeavesTheHeldSession) {
    // An old session is placed first so that the test can show the failed save leaves it
    // unchanged.
    state->auth_session.lock_blocking()->emplace(Session{"old", "old-r"});
    fake.route("POST", kTokenPath,
               FakeReply::json(200, R"({"access_token":"new","refresh_token":"new-r"})"));
    auto r = login_as("a", "b", [](const Session&) -> std::expected<void, std::string> {
        return std::unexpected("no se encontró el directorio de datos del usuario");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se encontró el directorio de datos del usuario");
    // The session is replaced only after the save succeeds.
    EXPECT_EQ(held(), (Session{"old", "old-r"}));
}

TEST_F(Login, UnreachableServiceAndUnusableKey) {
    FakeReply stall;
    // The fake never sends its reply head, so the 300 ms timeouts end the request.
    stall.mode = FakeReply::Mode::StallHead;
    fake.route("POST", kTokenPath, stall);
    SignInService service{rt.http(), fake.base_url(), "key", {300ms, 300ms}};
    auto r =
        asio::co_spawn(rt.executor(), request_password_grant(service, "a", "b"), asio::use_future)
            .get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se pudo contactar con el servidor: error sending request for url (" +
                             fake.base_url() + "/auth/v1/token?grant_type=password)");

    // A key containing CR LF cannot be a header value, so building the request fails. That is why
    // the request count stays at the 1 from the stalled call.
    setenv("CORVANTIQUELL_AUTH_KEY", "key\r\nX-Other: 1", 1);
    auto bad = login_as("a", "b", recording_saver());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "no se pudo contactar con el servidor: builder error");
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Login, OverlappingSignInsLeaveFileAndSessionAgreeing) {
    for (int i = 0; i < 8; ++i) {
        fake.route("POST", kTokenPath,
                   FakeReply::json(200, R"({"access_token":"a)" + std::to_string(i) +
                                            R"(","refresh_token":"r"})"));
    }
    std::vector<std::future<std::expected<Json, std::string>>> futs;
    for (int i = 0; i < 8; ++i) {
        // Eight sign-ins run at once on the two runtime threads.
        futs.push_back(asio::co_spawn(rt.executor(), login(*state, "a", "b", recording_saver()),
                                      asio::use_future));
    }
    for (auto& f : futs) {
        ASSERT_TRUE(f.get().has_value());
    }
    std::lock_guard lk(saved_mu);
    ASSERT_EQ(saved.size(), 8u);
    // The held session must be the last one saved, so saving and holding happen in the same order.
    EXPECT_EQ(held(), saved.back());
}

}  // namespace
}  // namespace cq
