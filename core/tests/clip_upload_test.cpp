/*
 * Runs upload_clip and analyze_clip end to end against a local fake backend. Each test checks the
 * exact bytes of the multipart analyze request and of the JSON save request, the report entry
 * returned, and the lines written to stderr. The fixture points the API address environment
 * variable at the fake, builds the app state with a signed-in session, and writes a clip whose
 * bytes include CR LF and a line that looks like a boundary. Each upload runs as a coroutine on
 * the runtime while the test thread blocks on its future. The fake records requests in arrival
 * order, so the analyze call is index 0 and the save call is index 1.
 */
#include "backend/clip_upload.hpp"
#include "fakes/fake_backend.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeBackend;
using test::FakeReply;

// The analysis holds keys beyond the three the entry uses, plus nested values and a null, so the
// tests can show the save request forwards it whole. The save body expected later lists the same
// keys in sorted order.
constexpr const char* kAnalysisAnswer =
    R"({"analysis":{"z":1,"block":"information","primary_error":"E07","error_name":"Peek",)"
    R"("a":[true,null,1.5]},"game":"valorant","clip_path":"u/1.mp4","extra":{}})";

class ClipUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Overwrite is on, so each test replaces any value already in the environment. TearDown
        // removes the variable again.
        setenv("CORVANTIQUELL_API_URL", fake.base_url().c_str(), 1);
        state = std::make_unique<AppState>(rt, Session{"tok-9", "r"});
        clip = dir.path() / "Replay 2024-05-01.mp4";
        // The explicit length keeps the leading NUL. The CR LF and the fake boundary line check
        // that file bytes are sent verbatim even when they look like multipart framing.
        content = std::string("\0\1binary\r\n--not-a-boundary\r\n", 29) + std::string(5000, 'v');
        test::write_file(clip, content);
    }
    void TearDown() override { unsetenv("CORVANTIQUELL_API_URL"); }

    // co_spawn with use_future returns a future. get() blocks the test thread until the coroutine
    // finishes on the runtime's executor and rethrows anything the coroutine threw.
    ClipReportEntry upload(const std::filesystem::path& p, std::optional<std::string> sid) {
        return asio::co_spawn(rt.executor(), upload_clip(*state, p, std::move(sid)),
                              asio::use_future)
            .get();
    }

    // rt is declared before state, so it is destroyed after the state that was built on it.
    Runtime rt{2};
    FakeBackend fake;
    std::unique_ptr<AppState> state;
    test::TempDir dir;
    std::filesystem::path clip;
    std::string content;
};

// The expectation reports a Content-Type that lacks the form prefix. Whatever follows the prefix
// is returned as the boundary.
std::string boundary_of(const test::RecordedRequest& req) {
    auto ct = req.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    return ct.substr(prefix.size());
}

TEST_F(ClipUpload, SendsTheClipAndSavesTheAnalysis) {
    fake.route("POST", "/api/analyze", FakeReply::json(200, kAnalysisAnswer));
    fake.route("POST", "/api/save-analysis", FakeReply::json(200, "{}"));
    // Stderr is captured to show that a fully successful upload, save included, logs nothing.
    testing::internal::CaptureStderr();
    auto entry = upload(clip, "0b7c6c8e-1d2a-4e5f-9a0b-1c2d3e4f5a6b");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The entry keeps only the file name. The last analysis field, the save warning, stays empty
    // because the save answered 200.
    EXPECT_EQ(entry, (ClipReportEntry{"Replay 2024-05-01.mp4",
                                      ClipAnalysis{"E07", "Peek", "information", std::nullopt},
                                      std::nullopt}));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& a = reqs[0];
    EXPECT_EQ(a.request_line, "POST /api/analyze HTTP/1.1");
    EXPECT_EQ(a.header("Authorization"), "Bearer tok-9");
    // No Expect header is sent, so the client does not wait for a 100-continue before sending the
    // body.
    EXPECT_EQ(a.header_count("Expect"), 0u);
    std::string b = boundary_of(a);
    std::string expected_body =
        "--" + b +
        "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"Replay "
        "2024-05-01.mp4\"\r\nContent-Type: video/mp4\r\n\r\n" +
        content + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n"
        "0b7c6c8e-1d2a-4e5f-9a0b-1c2d3e4f5a6b\r\n--" +
        b + "--\r\n";
    EXPECT_EQ(a.body, expected_body);
    // Content-Length must equal the whole body, which shows the size was known before sending:
    // prefix, file and suffix.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(expected_body.size()));

    const auto& s = reqs[1];
    EXPECT_EQ(s.request_line, "POST /api/save-analysis HTTP/1.1");
    EXPECT_EQ(s.header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(s.header("Content-Type"), "application/json");
    // The save body is the analysis as received, with sorted keys. It adds game and clip_path from
    // the answer, sets clip_url and cache_key to null, and passes the session id through.
    EXPECT_EQ(s.body,
              R"({"analysis":{"a":[true,null,1.5],"block":"information","error_name":"Peek",)"
              R"("primary_error":"E07","z":1},"game":"valorant","clip_path":"u/1.mp4",)"
              R"("clip_url":null,"cache_key":null,)"
              R"("session_id":"0b7c6c8e-1d2a-4e5f-9a0b-1c2d3e4f5a6b"})");
    // A successful upload leaves the local clip in place.
    EXPECT_TRUE(std::filesystem::exists(clip));
}

// Here the analysis comes as an array and is still accepted. The answer has no clip_path, so the
// save sends nulls for it, and a 204 with an empty body counts as saved.
TEST_F(ClipUpload, WithoutSessionIdTheFormHasTheVideoAlone) {
    fake.route("POST", "/api/analyze",
               FakeReply::json(200, R"({"analysis":["E1","N","b"],"game":"g"})"));
    fake.route("POST", "/api/save-analysis", FakeReply::json(204, ""));
    auto named = dir.path() / "a\"b.mov";
    test::write_file(named, "");
    // The path passes through a "." component and the name holds a quote. The entry name drops the
    // component, the form filename escapes the quote, and the empty file leaves the video part
    // empty.
    auto entry = upload(dir.path().string() + "/./a\"b.mov", std::nullopt);
    ASSERT_TRUE(entry.analysis.has_value()) << entry.error.value_or("");
    EXPECT_EQ(entry.clip_name, "a\"b.mov");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string b = boundary_of(reqs[0]);
    EXPECT_EQ(reqs[0].body, "--" + b +
                                "\r\nContent-Disposition: form-data; name=\"video\"; "
                                "filename=\"a\\\"b.mov\"\r\nContent-Type: video/mp4\r\n\r\n\r\n--" +
                                b + "--\r\n");
    EXPECT_EQ(reqs[1].body,
              R"({"analysis":["E1","N","b"],"game":"g","clip_path":null,"clip_url":null,)"
              R"("cache_key":null,"session_id":null})");
}

// The name has a byte that is not valid UTF-8. The form therefore sends clip.mp4, and the log
// shows the path with a replacement sequence. A 422 answer carrying code and error becomes "code:
// error".
TEST_F(ClipUpload, NameThatIsNotUtf8IsSentAsClipMp4) {
    fake.route("POST", "/api/analyze", FakeReply::json(422, R"({"error":"e","code":"C"})"));
    auto odd = dir.path() / "bad\xff.mp4";
    test::write_file(odd, "x");
    testing::internal::CaptureStderr();
    auto entry = upload(odd, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[upload] fallo subiendo " + dir.path().string() + "/bad\xEF\xBF\xBD.mp4: C: e\n");
    EXPECT_EQ(entry, (ClipReportEntry{"clip.mp4", std::nullopt, "C: e"}));
    auto body = fake.requests().at(0).body;
    EXPECT_NE(body.find("; filename=\"clip.mp4\"\r\n"), std::string::npos) << body;
}

// With no session, nothing is read or sent; the clip path does not even exist. The capture status
// stays connected but gets a last_problem for the user, and the entry carries a short error.
TEST_F(ClipUpload, SignedOutSendsNothingAndMarksTheProblem) {
    state->auth_session.lock_blocking()->reset();
    state->capture_status.lock_blocking()->connected = true;
    testing::internal::CaptureStderr();
    auto entry = upload(dir.path() / "missing.mp4", "s");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[upload] no hay sesión de usuario, no se sube el clip: " +
                  (dir.path() / "missing.mp4").string() + "\n");
    EXPECT_EQ(entry, (ClipReportEntry{"missing.mp4", std::nullopt, "no hay sesión de usuario"}));
    auto status = state->capture_status.lock_blocking();
    EXPECT_TRUE(status->connected);
    EXPECT_EQ(status->last_problem,
              "No hay sesión de usuario: los clips de esta partida no se subieron.");
    EXPECT_EQ(fake.request_count(), 0u);
}

// Each failed analyze is logged once and becomes the entry's error. An error body without a code,
// or a body that is not JSON, falls back to the status line. A 200 that does not decode names its
// decoding problem. The request count grows by exactly one per case, so no save follows a failed
// analyze.
TEST_F(ClipUpload, FailuresBecomeTheEntrysError) {
    struct Case {
        FakeReply analyze;
        std::string error;
    };
    const Case cases[] = {
        {FakeReply::json(422, R"({"error":"no es del juego","code":"WRONG_GAME"})"),
         "WRONG_GAME: no es del juego"},
        {FakeReply::json(422, R"({"error":"sin código"})"),
         "fallo sin detalle (422 Unprocessable Entity)"},
        {FakeReply::json(500, "<html>"), "fallo sin detalle (500 Internal Server Error)"},
        {FakeReply::json(200, R"({"analysis":{}})"),
         "respuesta de /api/analyze inesperada: error decoding response body"},
        {FakeReply::json(200, "not json"),
         "respuesta de /api/analyze inesperada: error decoding response body"},
        {FakeReply::json(200, R"({"analysis":{"primary_error":"E","error_name":"N"},"game":"g"})"),
         "respuesta de /api/analyze inesperada: missing field `block`"},
        {FakeReply::json(200, R"({"analysis":null,"game":"g"})"),
         "respuesta de /api/analyze inesperada: invalid type: null, expected struct "
         "AnalysisPayload"},
        {FakeReply::json(200, R"({"analysis":{"primary_error":"E","error_name":"N","block":3},)"
                              R"("game":"g"})"),
         "respuesta de /api/analyze inesperada: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        // Routes are cleared so each case sees only its own reply. The count is taken relative to
        // before because requests pile up across cases.
        fake.clear_routes();
        fake.route("POST", "/api/analyze", c.analyze);
        std::size_t before = fake.request_count();
        testing::internal::CaptureStderr();
        auto entry = upload(clip, std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[upload] fallo subiendo " + clip.string() + ": " + c.error + "\n");
        EXPECT_EQ(entry, (ClipReportEntry{clip.filename().string(), std::nullopt, c.error}));
        EXPECT_EQ(fake.request_count(), before + 1) << "no save request after " << c.error;
    }
}

// A missing file is caught before any request goes out.
TEST_F(ClipUpload, UnreadableClipSendsNothing) {
    auto missing = dir.path() / "gone.mp4";
    auto entry = upload(missing, std::nullopt);
    EXPECT_EQ(entry.error, "no se pudo leer el clip " + missing.string() +
                               ": No such file or directory (os error 2)");
    EXPECT_EQ(fake.request_count(), 0u);
}

// When the analysis succeeds, a failed save leaves the entry without an error and puts the reason
// in save_warning, which is logged once. A 200 whose body is not JSON still counts as saved, with
// no warning.
TEST_F(ClipUpload, FailedSaveIsOnlyAWarning) {
    struct Case {
        FakeReply save;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {FakeReply::json(500, R"({"error":"db caída"})"), "db caída"},
        {FakeReply::json(409, R"({"error":"dup","code":"DUPLICATE"})"), "DUPLICATE: dup"},
        {FakeReply::json(503, ""), "fallo sin detalle (503 Service Unavailable)"},
        {FakeReply::json(200, "<<not json>>"), std::nullopt},
    };
    for (const auto& c : cases) {
        fake.clear_routes();
        fake.route("POST", "/api/analyze", FakeReply::json(200, kAnalysisAnswer));
        fake.route("POST", "/api/save-analysis", c.save);
        testing::internal::CaptureStderr();
        auto entry = upload(clip, "s");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(entry.analysis.has_value());
        EXPECT_FALSE(entry.error.has_value());
        EXPECT_EQ(entry.analysis->save_warning, c.warning);
        EXPECT_EQ(err, c.warning ? "[upload] /api/save-analysis no persistió el análisis de " +
                                       clip.string() + ": " + *c.warning + "\n"
                                 : "");
    }
}

// The base address carries user info, and each case points at a port that refuses connections.
// Neither the entry's error nor stderr may show any part of the user info, including the
// percent-decoded form of an encoded password. The URL in the text appears without it.
TEST_F(ClipUpload, UserInfoOfTheBaseAddressStaysOutOfEveryText) {
    const std::string port = std::to_string(test::refused_port());
    struct Case {
        std::string scheme;
        std::string userinfo;
        std::vector<std::string> hidden;  // none of these may show
    };
    const Case cases[] = {
        {"http", "corv-user:Pw-9f8e7d@", {"corv-user", "Pw-9f8e7d"}},
        {"http", ":Pw-9f8e7d@", {"Pw-9f8e7d"}},
        {"http", "corv-user@", {"corv-user"}},
        {"http", "corv-user:Pw%409f8e7d@", {"corv-user", "Pw%409f8e7d", "Pw@9f8e7d"}},
        {"https", "corv-user:Pw-9f8e7d@", {"corv-user", "Pw-9f8e7d"}},
    };
    for (const auto& c : cases) {
        // Each upload uses the address set just before it, as the expected URL with this port
        // shows.
        std::string base = c.scheme + "://" + c.userinfo + "127.0.0.1:" + port;
        setenv("CORVANTIQUELL_API_URL", base.c_str(), 1);
        testing::internal::CaptureStderr();
        auto entry = upload(clip, "sid");
        std::string err = testing::internal::GetCapturedStderr();
        std::string text = "no se pudo contactar con el backend: error sending request for url (" +
                           c.scheme + "://127.0.0.1:" + port + "/api/analyze)";
        EXPECT_EQ(entry.error, text) << base;
        EXPECT_EQ(err, "[upload] fallo subiendo " + clip.string() + ": " + text + "\n") << base;
        for (const auto& secret : c.hidden) {
            EXPECT_EQ(err.find(secret), std::string::npos) << secret;
            EXPECT_EQ(entry.error.value_or("").find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(ClipUpload, TimeOutsOfEitherRequest) {
    // StallHead never sends a response head, so the call times out. It reports the same text as a
    // failed connection.
    FakeReply stall;
    stall.mode = FakeReply::Mode::StallHead;
    fake.route("POST", "/api/analyze", stall);
    // The short timeouts end each stalled wait in under a second. The call goes straight to
    // analyze_clip, without the app state.
    BackendCall call{rt.http(), rt.blocking_pool(), fake.base_url(), "tok", {400ms, 400ms}};
    auto r = asio::co_spawn(rt.executor(), analyze_clip(call, clip, std::nullopt), asio::use_future)
                 .get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se pudo contactar con el backend: error sending request for url (" +
                             fake.base_url() + "/api/analyze)");

    // StallBody sends the head and the first 10 body bytes, then stops. The timeout therefore hits
    // while the body is being read, and that gives a different text.
    FakeReply stalled_body = FakeReply::json(200, kAnalysisAnswer);
    stalled_body.mode = FakeReply::Mode::StallBody;
    stalled_body.partial_bytes = 10;
    fake.clear_routes();
    fake.route("POST", "/api/analyze", stalled_body);
    auto body =
        asio::co_spawn(rt.executor(), analyze_clip(call, clip, std::nullopt), asio::use_future)
            .get();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "respuesta de /api/analyze inesperada: request or response body error");

    fake.clear_routes();
    fake.route("POST", "/api/analyze", FakeReply::json(200, kAnalysisAnswer));
    // A stalled save still returns the analysis, with the timeout text as its save_warning. Stderr
    // is captured only to keep that log line out of the test output.
    fake.route("POST", "/api/save-analysis", stall);
    testing::internal::CaptureStderr();
    auto saved =
        asio::co_spawn(rt.executor(), analyze_clip(call, clip, std::nullopt), asio::use_future)
            .get();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->save_warning,
              "no se pudo contactar con el backend: error sending request for url (" +
                  fake.base_url() + "/api/save-analysis)");
}

}  // namespace
}  // namespace cq
