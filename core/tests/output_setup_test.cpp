/*
 * Tests the OBS setup steps (ensure_desktop_scene, force_hardware_encoder and
 * enable_replay_buffer) against a fake OBS server. Each test connects through the fixture's
 * connect(), runs a step to completion with run(), and then checks two things: the exact requests
 * the fake received after the handshake, as flattened by setup_requests(), and the fake's
 * resulting scenes, inputs and profile. Faults are injected as fake rules that refuse or drop a
 * matching request, so each failure path can be traced to the request that caused it.
 */
#include "capture/output_setup.hpp"
#include "capture/obs_client.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace cq {
namespace {

namespace asio = boost::asio;
using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsOptions;
using test::FakeObsProfile;
using test::FakeObsRule;

class OutputSetupTest : public ::testing::Test {
  protected:
    // Spawns the awaitable on the runtime's executor and blocks on the future, so each test body
    // stays synchronous; an exception thrown inside the coroutine resurfaces from get().
    template <class T>
    T run(asio::awaitable<T> aw) {
        return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
    }
    std::shared_ptr<ObsClient> connect(const FakeObs& fake) {
        ObsConnectOptions options;
        options.obs_version = VersionRequirement::at_least(0);  // the 29.x profile too
        auto c = run(connect_obs("127.0.0.1", fake.port(), std::nullopt, options));
        // EXPECT rather than ASSERT because ASSERT cannot return from a non-void function; callers
        // ASSERT_TRUE on the returned pointer, which is null on failure.
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? *c : nullptr;
    }

    Runtime rt{2};
};

FakeObsOptions with_profile(FakeObsProfile profile) {
    FakeObsOptions o;
    o.profile = profile;
    return o;
}

// The requests after the handshake, as "Type {data}" with the data's key order as sent.
std::vector<std::string> setup_requests(const FakeObs& fake) {
    std::vector<std::string> out;
    for (const auto& raw : fake.received_messages()) {
        Json message = Json::parse(raw);
        // Only op 6 messages are kept, and GetVersion is dropped too, so the list holds just what
        // the step under test sent.
        if (message["op"] != 6 || message["d"]["requestType"] == "GetVersion") {
            continue;
        }
        const Json& d = message["d"];
        // For example, a CreateScene request becomes `CreateScene {"sceneName":"Corvantiquell"}`,
        // while a request without requestData, such as GetSceneList, is only its type.
        out.push_back(d["requestType"].get<std::string>() +
                      (d.contains("requestData") ? " " + d["requestData"].dump() : ""));
    }
    return out;
}

const std::string kListScenes = "GetSceneList";
const std::string kCreateScene = R"(CreateScene {"sceneName":"Corvantiquell"})";
const std::string kCreateInput =
    R"(CreateInput {"sceneName":"Corvantiquell","inputName":"Escritorio",)"
    R"("inputKind":"monitor_capture","sceneItemEnabled":true})";
const std::string kSetProgram = R"(SetCurrentProgramScene {"sceneName":"Corvantiquell"})";

// Values are spliced in without JSON escaping, so the category, name and value must not contain
// quotes or backslashes.
std::string profile_request(const std::string& category, const std::string& name,
                            const std::string& value) {
    return R"(SetProfileParameter {"parameterCategory":")" + category + R"(","parameterName":")" +
           name + R"(","parameterValue":")" + value + R"("})";
}

// The fake accumulates received messages across connections, so later checks slice off the
// requests from earlier runs.
TEST_F(OutputSetupTest, DesktopSceneIsCreatedWithItsInputOnEveryProfile) {
    for (auto profile : {FakeObsProfile::Obs32, FakeObsProfile::Obs30}) {
        SCOPED_TRACE(static_cast<int>(profile));
        FakeObs fake(with_profile(profile));
        auto client = connect(fake);
        ASSERT_TRUE(client);

        auto done = run(ensure_desktop_scene(*client));
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(setup_requests(fake),
                  (std::vector<std::string>{kListScenes, kCreateScene, kCreateInput, kSetProgram}));
        auto st = fake.state();
        EXPECT_EQ(st.current_program_scene, "Corvantiquell");
        ASSERT_EQ(st.inputs.size(), 1u);
        EXPECT_EQ(st.inputs[0].name, "Escritorio");
        EXPECT_EQ(st.inputs[0].kind, "monitor_capture");
        EXPECT_EQ(st.inputs[0].scene, "Corvantiquell");

        // The next connection finds the scene: only the program scene is set again.
        auto again = connect(fake);
        ASSERT_TRUE(again);
        ASSERT_TRUE(run(ensure_desktop_scene(*again)));
        auto all = setup_requests(fake);
        // The first run sent four requests: list, create scene, create input and set program.
        // Skipping them leaves only the second run's list and set-program requests.
        EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
                  (std::vector<std::string>{kListScenes, kSetProgram}));
        EXPECT_EQ(fake.state().inputs.size(), 1u);
    }
}

// The scene is created before the input is refused, and the program scene is never set. A later
// run therefore finds the scene, skips the input entirely and only sets the program scene.
TEST_F(OutputSetupTest, RefusedDesktopInputLeavesTheSceneWhichTheNextRunUsesUnchanged) {
    // This OBS has no monitor_capture (605).
    FakeObs fake(with_profile(FakeObsProfile::Obs29));
    auto client = connect(fake);
    ASSERT_TRUE(client);

    auto failed = run(ensure_desktop_scene(*client));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ObsErrorKind::RequestFailed);
    EXPECT_EQ(failed.error().code, 605);
    EXPECT_EQ(setup_requests(fake),
              (std::vector<std::string>{kListScenes, kCreateScene, kCreateInput}));

    auto st = fake.state();
    EXPECT_NE(st.current_program_scene, "Corvantiquell");
    EXPECT_TRUE(st.inputs.empty());

    ASSERT_TRUE(run(ensure_desktop_scene(*client)));
    auto all = setup_requests(fake);
    // The failed run sent three requests, so the slice starts at index 3.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
              (std::vector<std::string>{kListScenes, kSetProgram}));
    EXPECT_TRUE(fake.state().inputs.empty());
    EXPECT_EQ(fake.state().current_program_scene, "Corvantiquell");
}

// A scene name that differs only in case ("corvantiquell") or by a trailing space does not count
// as a match, so the full four-request creation path runs.
TEST_F(OutputSetupTest, SceneNameMatchesExactly) {
    FakeObs fake;
    fake.update_state([](test::FakeObsState& st) {
        st.scenes.push_back({"corvantiquell", "uuid-lower"});
        st.scenes.push_back({"Corvantiquell ", "uuid-space"});
    });
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(ensure_desktop_scene(*client)));
    EXPECT_EQ(setup_requests(fake),
              (std::vector<std::string>{kListScenes, kCreateScene, kCreateInput, kSetProgram}));
    EXPECT_EQ(fake.state().current_program_scene, "Corvantiquell");
}

// With the scene already present, no input is created even though the scene has none.
TEST_F(OutputSetupTest, ExistingSceneIsUsedWithoutLookingAtItsInputs) {
    FakeObs fake;
    fake.update_state([](test::FakeObsState& st) {
        st.scenes.push_back({"Corvantiquell", "uuid-c"});
    });
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(ensure_desktop_scene(*client)));
    EXPECT_EQ(setup_requests(fake), (std::vector<std::string>{kListScenes, kSetProgram}));
    EXPECT_TRUE(fake.state().inputs.empty());
}

TEST_F(OutputSetupTest, EachSceneStepStopsAtItsFirstFailure) {
    struct Case {
        const char* request;
        std::size_t sent;
    };
    // The sent count is how many requests went out up to and including the refused one.
    // GetSceneList stops at 1 and CreateScene at 2. SetCurrentProgramScene is the fourth, after
    // CreateInput.
    for (auto c :
         {Case{"GetSceneList", 1}, Case{"CreateScene", 2}, Case{"SetCurrentProgramScene", 4}}) {
        SCOPED_TRACE(c.request);
        FakeObs fake;
        fake.add_rule(FakeObsRule(c.request, FakeObsFault::refuse(700, "no")));
        auto client = connect(fake);
        ASSERT_TRUE(client);
        auto failed = run(ensure_desktop_scene(*client));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ObsErrorKind::RequestFailed);
        EXPECT_EQ(failed.error().code, 700);
        EXPECT_EQ(failed.error().comment, std::optional<std::string>("no"));
        EXPECT_EQ(setup_requests(fake).size(), c.sent);
    }

    // A connection that ends meanwhile loses the answer.
    FakeObs fake;
    // Dropping the CreateScene request means its answer never arrives, which surfaces as
    // AnswerLost rather than as a refusal code.
    fake.add_rule(FakeObsRule("CreateScene", FakeObsFault::drop()));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto lost = run(ensure_desktop_scene(*client));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ObsErrorKind::AnswerLost);
}

// The expected sequence is Output/Mode set to Simple, then the encoders jim_nvenc,
// h264_texture_amf and obs_qsv11 tried in that order until one is accepted.
TEST_F(OutputSetupTest, EncoderChoiceFollowsTheFixedOrder) {
    const std::string mode = profile_request("Output", "Mode", "Simple");
    auto encoder = [](const std::string& id) {
        return profile_request("SimpleOutput", "RecEncoder", id);
    };
    struct Case {
        const char* name;
        std::vector<std::string> refused;  // parameter values OBS refuses
        std::optional<std::string> chosen;
        std::vector<std::string> sent;
        std::uint16_t error_code = 0;
    };
    const Case cases[] = {
        {"first accepted", {}, "jim_nvenc", {mode, encoder("jim_nvenc")}},
        {"second accepted",
         {"jim_nvenc"},
         "h264_texture_amf",
         {mode, encoder("jim_nvenc"), encoder("h264_texture_amf")}},
        {"third accepted",
         {"jim_nvenc", "h264_texture_amf"},
         "obs_qsv11",
         {mode, encoder("jim_nvenc"), encoder("h264_texture_amf"), encoder("obs_qsv11")}},
        {"all refused: the last refusal",
         {"jim_nvenc", "h264_texture_amf", "obs_qsv11"},
         std::nullopt,
         {mode, encoder("jim_nvenc"), encoder("h264_texture_amf"), encoder("obs_qsv11")},
         703},
        {"mode refused: no encoder tried", {"Simple"}, std::nullopt, {mode}, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObs fake;
        // Each value gets its own refusal code in list order: Simple 700, jim_nvenc 701,
        // h264_texture_amf 702, obs_qsv11 703. The all-refused case therefore expects 703, the
        // last encoder's refusal, and the mode-refused case expects 700. A code is used up even
        // for a value that is not refused.
        std::uint16_t code = 700;
        for (const auto& value : {"Simple", "jim_nvenc", "h264_texture_amf", "obs_qsv11"}) {
            if (std::find(c.refused.begin(), c.refused.end(), value) != c.refused.end()) {
                // The rule matches on parameterValue, so only SetProfileParameter requests
                // carrying that exact value are refused.
                fake.add_rule(FakeObsRule("SetProfileParameter", FakeObsFault::refuse(code, value),
                                          Json{{"parameterValue", value}}));
            }
            ++code;
        }
        auto client = connect(fake);
        ASSERT_TRUE(client);
        auto result = run(force_hardware_encoder(*client));
        EXPECT_EQ(setup_requests(fake), c.sent);
        if (c.chosen) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, *c.chosen);
            // The fake's profile is keyed by the {category, name} pair, and the chosen encoder
            // must be what was stored.
            EXPECT_EQ(fake.state().profile.at({"SimpleOutput", "RecEncoder"}), *c.chosen);
            EXPECT_EQ(fake.state().profile.at({"Output", "Mode"}), "Simple");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ObsErrorKind::RequestFailed);
            EXPECT_EQ(result.error().code, c.error_code);
        }
    }
}

TEST_F(OutputSetupTest, ReplayBufferIsSwitchedOnInTheProfile) {
    // Obs29 is included here: turning on the replay buffer is a single profile write on every
    // profile, unlike the desktop input.
    for (auto profile : {FakeObsProfile::Obs32, FakeObsProfile::Obs30, FakeObsProfile::Obs29}) {
        SCOPED_TRACE(static_cast<int>(profile));
        FakeObs fake(with_profile(profile));
        auto client = connect(fake);
        ASSERT_TRUE(client);
        ASSERT_TRUE(run(enable_replay_buffer(*client)));
        EXPECT_EQ(setup_requests(fake),
                  (std::vector<std::string>{profile_request("SimpleOutput", "RecRB", "true")}));
        EXPECT_EQ(fake.state().profile.at({"SimpleOutput", "RecRB"}), "true");
    }

    FakeObs fake;
    // The refusal applies to every SetProfileParameter request, and its code is passed through
    // unchanged in the error.
    fake.add_rule(FakeObsRule("SetProfileParameter", FakeObsFault::refuse(600, "nope")));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto refused = run(enable_replay_buffer(*client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 600);
}

}  // namespace
}  // namespace cq
