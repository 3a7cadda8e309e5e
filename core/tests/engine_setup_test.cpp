/*
 * Tests that setup_engine_outputs_at prepares a running engine over its websocket: a desktop scene
 * and input, the output mode, a hardware encoder and the replay buffer. Each run is spawned as a
 * coroutine on a Runtime and awaited through a future, against a FakeObs that logs the requests it
 * receives and can refuse, delay, withhold or rewrite answers by rule. The tests check the request
 * order, how the session environment picks the input kind, how encoders fall back, each step's
 * error text, the 10 s limits and connection retries. The UsersObs tests connect through
 * ensure_engine_connected, using settings from the environment, and check that nothing is set up
 * or started.
 */
#include "capture/engine_connection.hpp"
#include "capture/engine_outputs.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsOptions;
using test::FakeObsRule;

// The fake and the client share this password, so identification succeeds unless a test wants
// otherwise.
const std::string kPassword = "0f8b3c2e-1111-4222-8333-444455556666";

FakeObsOptions engine_options() {
    FakeObsOptions o;
    o.password = kPassword;
    return o;
}

// Blocks the calling thread until the coroutine finishes. The Runtime therefore needs worker
// threads of its own to run it.
std::expected<std::shared_ptr<ObsClient>, std::string> setup_at(Runtime& rt, std::uint16_t port) {
    return asio::co_spawn(rt.executor(), setup_engine_outputs_at("127.0.0.1", port, kPassword),
                          asio::use_future)
        .get();
}

// Request types in the order the fake received them.
std::vector<std::string> types_of(const FakeObs& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
        out.push_back(r.request_type);
    }
    return out;
}

// Collects only the RecEncoder values, in order, which gives the sequence of encoders tried.
std::vector<std::string> encoders_tried(const FakeObs& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_of("SetProfileParameter")) {
        if (r.request_data.value("parameterName", "") == "RecEncoder") {
            out.push_back(r.request_data.value("parameterValue", ""));
        }
    }
    return out;
}

// The rule fires only on a SetProfileParameter whose data matches both fields, and it refuses with
// code 600. Other encoders still succeed.
FakeObsRule refuse_encoder(const std::string& id) {
    return FakeObsRule{"SetProfileParameter", FakeObsFault::refuse(600, "no such encoder"),
                       Json{{"parameterName", "RecEncoder"}, {"parameterValue", id}}, -1};
}

// The desktop session as the environment tells it, for one test; the old values come back.
class SessionEnvironment {
  public:
    // Passing nullptr unsets a variable, which is not the same as an empty string.
    SessionEnvironment(const char* session_type, const char* wayland_display) {
        set("XDG_SESSION_TYPE", session_type);
        set("WAYLAND_DISPLAY", wayland_display);
    }
    ~SessionEnvironment() {
        // Each saved variable goes back to its old value, or is unset if it had none.
        for (auto& [name, value] : saved_) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }
    SessionEnvironment(const SessionEnvironment&) = delete;
    SessionEnvironment& operator=(const SessionEnvironment&) = delete;

  private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is recorded before the change, so the destructor can restore it.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EngineSetup, FreshEngineGetsSceneInputEncoderAndReplayBuffer) {
    SessionEnvironment x11("x11", nullptr);
    Runtime rt(2);
    FakeObs fake(engine_options());
    // A scene whose name differs only in case does not count as existing: the run below still
    // sends CreateScene.
    fake.update_state([](test::FakeObsState& s) { s.scenes.push_back({"corvantiquell", "u1"}); });
    auto client = setup_at(rt, fake.port());
    ASSERT_TRUE(client.has_value()) << client.error();
    // Three SetProfileParameter requests in order: output mode, encoder, then replay buffer.
    EXPECT_EQ(types_of(fake), (std::vector<std::string>{
                                  "GetVersion", "GetSceneList", "GetInputKindList", "CreateScene",
                                  "CreateInput", "SetCurrentProgramScene", "SetProfileParameter",
                                  "SetProfileParameter", "SetProfileParameter"}));
    // GetInputKindList is sent with no request data at all, not an empty object.
    EXPECT_TRUE(fake.requests_of("GetInputKindList").at(0).request_data.is_null());
    // The input's fields go out in this order (the fake's own log sorts keys: read the wire).
    bool input_in_order = false;
    // Scans every raw message, since any one of them may hold the CreateInput body with its fields
    // in order.
    for (const auto& m : fake.received_messages()) {
        input_in_order =
            input_in_order ||
            m.find(R"({"sceneName":"Corvantiquell","inputName":"Escritorio",)"
                   R"("inputKind":"xshm_input","sceneItemEnabled":true})") != std::string::npos;
    }
    EXPECT_TRUE(input_in_order);
    EXPECT_EQ(fake.requests_of("CreateScene").at(0).request_data.dump(),
              R"({"sceneName":"Corvantiquell"})");
    auto params = fake.requests_of("SetProfileParameter");
    EXPECT_EQ(params.at(0).request_data.dump(),
              R"({"parameterCategory":"Output","parameterName":"Mode","parameterValue":"Simple"})");
    // The first encoder is accepted, so no other is tried.
    EXPECT_EQ(encoders_tried(fake), std::vector<std::string>{"jim_nvenc"});
    EXPECT_EQ(
        params.at(2).request_data.dump(),
        R"({"parameterCategory":"SimpleOutput","parameterName":"RecRB","parameterValue":"true"})");
    auto st = fake.state();
    EXPECT_EQ(st.current_program_scene, "Corvantiquell");
}

TEST(EngineSetup, ExistingSceneIsOnlyMadeTheProgramScene) {
    Runtime rt(2);
    FakeObs fake(engine_options());
    fake.update_state([](test::FakeObsState& s) { s.scenes.push_back({"Corvantiquell", "u1"}); });
    ASSERT_TRUE(setup_at(rt, fake.port()).has_value());
    const auto sent = types_of(fake);
    // Only the first three requests are checked. The later encoder and replay buffer requests are
    // the same as for a fresh engine.
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
              (std::vector<std::string>{"GetVersion", "GetSceneList", "SetCurrentProgramScene"}));
    EXPECT_TRUE(fake.requests_of("GetInputKindList").empty());
    EXPECT_TRUE(fake.requests_of("CreateScene").empty());
    EXPECT_TRUE(fake.requests_of("CreateInput").empty());
}

TEST(EngineSetup, DesktopInputKindFollowsTheSessionAmongTheListedKinds) {
    // What Debian's OBS 29 lists on X11.
    const std::vector<std::string> x11_engine = {
        "image_source", "color_source_v3",     "slideshow",
        "xshm_input",   "pulse_input_capture", "pulse_output_capture",
        "v4l2_input",   "ffmpeg_source",       "text_ft2_source_v2"};
    // An engine on a Wayland session also lists the X11 capture (it runs on XWayland).
    const std::vector<std::string> wayland_engine = {
        "xshm_input", "pipewire-desktop-capture-source", "pipewire-window-capture-source",
        "pipewire-screen-capture-source"};
    const std::vector<std::string> wayland_engine_29 = {"xshm_input",
                                                        "pipewire-desktop-capture-source"};
    struct Case {
        const char* name;
        const char* session_type;
        const char* wayland_display;
        std::vector<std::string> kinds;
        std::optional<std::string> raw_answer;  // GetInputKindList's answer as sent instead
        std::optional<std::string> created;     // else the step's failure text
    };
    const std::string refused =
        "no se pudo preparar la escena de escritorio: API error: "
        "InvalidInputKind";
    const std::string unreadable =
        "no se pudo preparar la escena de escritorio: the response "
        "message could not be deserialized";
    // What the cases show: with x11, or no session info at all, the X11 capture is chosen. An
    // empty Wayland display is ignored, and a set session type beats WAYLAND_DISPLAY. On Wayland,
    // screen capture is preferred and desktop capture is the fallback. No usable kind gives the
    // refused text, and a malformed kind list gives the unreadable text.
    const Case cases[] = {
        {"x11", "x11", nullptr, x11_engine, {}, "xshm_input"},
        {"no session type, no Wayland display", nullptr, nullptr, x11_engine, {}, "xshm_input"},
        {"empty Wayland display", "tty", "", x11_engine, {}, "xshm_input"},
        {"session type wins", "x11", "wayland-0", wayland_engine, {}, "xshm_input"},
        {"wayland", "wayland", nullptr, wayland_engine, {}, "pipewire-screen-capture-source"},
        {"Wayland display only",
         nullptr,
         "wayland-0",
         wayland_engine,
         {},
         "pipewire-screen-capture-source"},
        {"wayland, OBS before 30",
         "wayland",
         "wayland-0",
         wayland_engine_29,
         {},
         "pipewire-desktop-capture-source"},
        {"x11, no X11 capture",
         "x11",
         nullptr,
         {"monitor_capture", "pipewire-screen-capture-source"},
         {},
         std::nullopt},
        {"wayland, no PipeWire capture", "wayland", nullptr, x11_engine, {}, std::nullopt},
        {"none listed", "x11", nullptr, {}, {}, std::nullopt},
        {"kinds not a list", "x11", nullptr, x11_engine, R"({"inputKinds":"xshm_input"})",
         std::nullopt},
        {"a kind not a text", "x11", nullptr, x11_engine, R"({"inputKinds":["xshm_input",7]})",
         std::nullopt},
        {"no kinds", "x11", nullptr, x11_engine, R"({"kinds":["xshm_input"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionEnvironment session(c.session_type, c.wayland_display);
        Runtime rt(2);
        FakeObsOptions o = engine_options();
        o.input_kinds = c.kinds;
        FakeObs fake(o);
        if (c.raw_answer) {
            // Replaces the fake's answer with the given raw JSON, to test answers of the wrong
            // shape.
            fake.add_rule({"GetInputKindList", FakeObsFault::raw_answer(*c.raw_answer)});
        }
        auto r = setup_at(rt, fake.port());
        const auto st = fake.state();
        if (c.created) {
            ASSERT_TRUE(r.has_value()) << r.error();
            ASSERT_EQ(st.inputs.size(), 1u);
            EXPECT_EQ(st.inputs[0].kind, *c.created);
            EXPECT_EQ(st.inputs[0].name, "Escritorio");
            EXPECT_EQ(st.inputs[0].scene, "Corvantiquell");
            EXPECT_EQ(st.current_program_scene, "Corvantiquell");
            // Success cases skip the failure checks below.
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // A missing suitable kind and an unreadable list fail with different texts, both under the
        // desktop scene prefix.
        EXPECT_EQ(r.error(), c.raw_answer ? unreadable : refused);
        // Nothing is left behind that would keep a later run from adding the input.
        EXPECT_EQ(types_of(fake),
                  (std::vector<std::string>{"GetVersion", "GetSceneList", "GetInputKindList"}));
        for (const auto& scene : st.scenes) {
            EXPECT_NE(scene.name, "Corvantiquell");
        }
        EXPECT_TRUE(st.inputs.empty());
        // A failed run must also close its connection.
        EXPECT_TRUE(fake.wait_for_connections_closed());
    }
}

TEST(EngineSetup, EncodersAreTriedInOrderAndNeverBeyondTheList) {
    Runtime rt(2);
    {
        FakeObs fake(engine_options());
        fake.add_rule(refuse_encoder("jim_nvenc"));
        ASSERT_TRUE(setup_at(rt, fake.port()).has_value());
        // The second encoder is accepted, so the third is never tried.
        EXPECT_EQ(encoders_tried(fake),
                  (std::vector<std::string>{"jim_nvenc", "h264_texture_amf"}));
    }
    {
        FakeObs fake(engine_options());
        fake.add_rule(refuse_encoder("jim_nvenc"));
        fake.add_rule(refuse_encoder("h264_texture_amf"));
        // This rule matches on the value alone and refuses with 702. The reported error carries
        // the last refusal's code and text.
        fake.add_rule(FakeObsRule{"SetProfileParameter", FakeObsFault::refuse(702, "qsv gone"),
                                  Json{{"parameterValue", "obs_qsv11"}}, -1});
        auto r = setup_at(rt, fake.port());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "no se pudo forzar un encoder de hardware (nunca x264 software): " +
                                 ObsError::request_failed(702, "qsv gone").text());
        EXPECT_EQ(encoders_tried(fake),
                  (std::vector<std::string>{"jim_nvenc", "h264_texture_amf", "obs_qsv11"}));
        // The replay buffer step does not run.
        EXPECT_EQ(fake.requests_of("SetProfileParameter").size(), 4u);
        // The connection may already be closed; if not, it must close soon.
        EXPECT_EQ(fake.open_connections() == 0 || fake.wait_for_connections_closed(), true);
    }
}

TEST(EngineSetup, EachStepsFailureHasItsText) {
    struct Case {
        FakeObsRule rule;
        std::string prefix;
        std::size_t profile_requests;
    };
    const ObsError refusal = ObsError::request_failed(600, "nope");
    // The profile request counts show step order. A scene failure comes before any profile
    // request. A Mode refusal after one request belongs to the encoder step. A RecRB refusal comes
    // after Mode and one encoder, so three requests.
    std::vector<Case> cases = {
        {FakeObsRule{"GetSceneList", FakeObsFault::refuse(600, "nope"), Json(), -1},
         "no se pudo preparar la escena de escritorio: ", 0},
        {FakeObsRule{"SetProfileParameter", FakeObsFault::refuse(600, "nope"),
                     Json{{"parameterName", "Mode"}}, -1},
         "no se pudo forzar un encoder de hardware (nunca x264 software): ", 1},
        {FakeObsRule{"SetProfileParameter", FakeObsFault::refuse(600, "nope"),
                     Json{{"parameterName", "RecRB"}}, -1},
         "no se pudo activar el Replay Buffer: ", 3},
    };
    Runtime rt(2);
    for (const Case& c : cases) {
        FakeObs fake(engine_options());
        fake.add_rule(c.rule);
        auto r = setup_at(rt, fake.port());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.prefix + refusal.text());
        EXPECT_EQ(fake.requests_of("SetProfileParameter").size(), c.profile_requests) << c.prefix;
    }
}

TEST(EngineSetup, StepThatNeverAnswersTimesOutAfterTenSeconds) {
    struct Case {
        FakeObsRule rule;
        std::string text;
    };
    std::vector<Case> cases = {
        {FakeObsRule{"GetSceneList", FakeObsFault::no_answer(), Json(), -1},
         "tiempo agotado preparando la escena de escritorio en OBS"},
        {FakeObsRule{"SetProfileParameter", FakeObsFault::no_answer(),
                     Json{{"parameterName", "RecEncoder"}}, -1},
         "tiempo agotado forzando un encoder de hardware en OBS"},
        {FakeObsRule{"SetProfileParameter", FakeObsFault::no_answer(),
                     Json{{"parameterName", "RecRB"}}, -1},
         "tiempo agotado activando el Replay Buffer en OBS"},
    };
    // Four threads let the three runs wait at the same time. The total is then about 10 s rather
    // than 30 s, while still at least 10 s.
    Runtime rt(4);
    std::vector<std::unique_ptr<FakeObs>> fakes;
    std::vector<std::future<std::expected<std::shared_ptr<ObsClient>, std::string>>> runs;
    auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        fakes.push_back(std::make_unique<FakeObs>(engine_options()));
        fakes.back()->add_rule(c.rule);
        runs.push_back(asio::co_spawn(
            rt.executor(), setup_engine_outputs_at("127.0.0.1", fakes.back()->port(), kPassword),
            asio::use_future));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = runs[i].get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), cases[i].text);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST(EngineSetup, StepCutOffAtItsLimitSendsNothingMoreAndClosesItsConnection) {
    FakeObs fake(engine_options());
    // An empty match makes every SetProfileParameter answer late. The first, Mode, is answered at
    // 11 s, past the encoder step's 10 s limit.
    fake.add_rule(FakeObsRule{"SetProfileParameter", FakeObsFault::delayed(11s), Json(), -1});
    Runtime rt(4);
    auto r = setup_at(rt, fake.port());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "tiempo agotado forzando un encoder de hardware en OBS");
    const auto sent = types_of(fake);
    EXPECT_EQ(sent.back(), "SetProfileParameter");
    // The connection must close within a second of the timeout.
    EXPECT_TRUE(fake.wait_for_connections_closed(1s));
    // The late answer to Output/Mode comes at 11 s; no encoder may follow it.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(types_of(fake), sent);
    EXPECT_TRUE(encoders_tried(fake).empty());
}

TEST(EngineSetup, ConnectionIsRetriedForAboutTenSeconds) {
    // Something listens but never speaks WebSocket properly: each attempt fails quickly.
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back through local_endpoint.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<int> attempts = 0;
    std::atomic<bool> stop = false;
    // Blocking accepts on a plain TCP socket. Each accepted connection is counted, then dropped
    // when the socket leaves scope.
    std::jthread server([&] {
        while (!stop) {
            asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            if (!ec && !stop) {
                ++attempts;
            }
        }
    });
    Runtime rt(2);
    auto start = std::chrono::steady_clock::now();
    auto r = setup_at(rt, acceptor.local_endpoint().port());
    auto took = std::chrono::steady_clock::now() - start;
    // The stop flag is set before the poke connection, which wakes the blocked accept. The poke is
    // therefore not counted, and the loop can end.
    stop = true;
    asio::ip::tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor.local_endpoint(), ec);
    server.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se pudo establecer conexión con OBS");
    // Attempts at about 0, 0.3, 0.9, 2.1, 4.1, 6.1, 8.1 and 10.1 s.
    EXPECT_EQ(attempts.load(), 8);
    EXPECT_GE(took, 10s);
}

}  // namespace
}  // namespace cq

namespace cq {
namespace {

TEST(UsersObs, ConnectsWithTheEnvironmentsSettingsAndStartsNothing) {
    Runtime rt(2);
    test::FakeObsOptions o;
    o.password = "secreto";
    // One fake serves both cases, and it always expects "secreto".
    test::FakeObs fake(o);
    struct Case {
        std::string password;
        std::optional<std::string> error;
    };
    for (const Case& c :
         {Case{"secreto", std::nullopt},
          Case{"otro", "OBS rechazó la conexión (contraseña o versión incorrecta)"}}) {
        setenv("OBS_WS_HOST", "127.0.0.1", 1);
        setenv("OBS_WS_PORT", std::to_string(fake.port()).c_str(), 1);
        setenv("OBS_WS_PASSWORD", c.password.c_str(), 1);
        // AppState is built with std::nullopt and gets its settings from the three variables set
        // above.
        auto state = std::make_shared<AppState>(rt, std::nullopt);
        auto r =
            asio::co_spawn(rt.executor(), ensure_engine_connected(state), asio::use_future).get();
        EXPECT_EQ(r.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
        }
        // No application handle was needed and no engine was started.
        EXPECT_EQ(*state->engine_process.lock_blocking(), nullptr);
    }
    // Nothing is set up in the user's OBS.
    EXPECT_TRUE(fake.requests_of("GetSceneList").empty());
    EXPECT_TRUE(fake.requests_of("SetProfileParameter").empty());
    // These variables are set for the whole process, so they are removed for the tests that
    // follow.
    unsetenv("OBS_WS_HOST");
    unsetenv("OBS_WS_PORT");
    unsetenv("OBS_WS_PASSWORD");
}

TEST(UsersObs, HostSettingTable) {
    Runtime rt(2);
    // A default fake with no password, matching OBS_WS_PASSWORD being unset below.
    test::FakeObs fake;
    struct Case {
        std::string host;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        // "ws://:PORT" names no host: never the local machine by default.
        {"", "no se pudo establecer conexión con OBS"},
        {"127.0.0.1", std::nullopt},
        {"localhost", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("OBS_WS_HOST=\"" + c.host + "\"");
        setenv("OBS_WS_HOST", c.host.c_str(), 1);
        setenv("OBS_WS_PORT", std::to_string(fake.port()).c_str(), 1);
        unsetenv("OBS_WS_PASSWORD");
        // identified_count is read before each case, so each case is judged only by the change it
        // makes.
        const std::size_t before = fake.identified_count();
        auto state = std::make_shared<AppState>(rt, std::nullopt);
        auto r =
            asio::co_spawn(rt.executor(), ensure_engine_connected(state), asio::use_future).get();
        EXPECT_EQ(r.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error);
            // An empty host never reaches the fake, so no client is identified.
            EXPECT_EQ(fake.identified_count(), before);
        } else {
            EXPECT_EQ(fake.identified_count(), before + 1);
        }
    }
    // The variables are cleared so later tests in the process do not inherit them.
    unsetenv("OBS_WS_HOST");
    unsetenv("OBS_WS_PORT");
}

}  // namespace
}  // namespace cq
