// What a session's OBS connection holds while its requests wait, through the headless program
// against the fake OBS (as the user's own OBS) and the fake backend: events that arrive while a
// replay save waits for its answer, and screenshot answers the client refuses to read.

#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace cq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsOptions;
using test::FakeObsRule;
using test::FakeReply;
using test::HeadlessDriver;

class ObsWaitsRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = tmp_.path() / "data";
        fs::create_directories(data_ / "Corvantiquell");
        fs::create_directories(tmp_.path() / "user-recordings");
        test::write_file(data_ / "Corvantiquell" / "session.json",
                         R"({"access_token":"tok-1","refresh_token":"ref-1"})");
        backend_.route("POST", "/api/analyze",
                       FakeReply::json(200, R"({"analysis":{"primary_error":"E07"},)"
                                            R"("game":"valorant"})"));
        backend_.route("POST", "/api/save-analysis", FakeReply::json(200, "{}"));
        FakeObsOptions o;
        o.record_directory = (tmp_.path() / "user-recordings").string();
        obs_ = std::make_unique<FakeObs>(o);
    }

    std::vector<std::string> env() const {
        return {"CORVANTIQUELL_DATA_DIR=" + data_.string(),
                "CORVANTIQUELL_VIDEO_DIR=" + (tmp_.path() / "videos").string(),
                "CORVANTIQUELL_API_URL=" + backend_.base_url(), "OBS_WS_HOST=127.0.0.1",
                "OBS_WS_PORT=" + std::to_string(obs_->port())};
    }

    test::TempDir tmp_;
    fs::path data_;
    FakeBackend backend_;
    std::unique_ptr<FakeObs> obs_;
};

// The program's lines, to tell why a clip did not come.
std::string errors_of(const HeadlessDriver& app) {
    std::string text;
    for (const auto& line : app.err_lines()) {
        text += line + "\n";
    }
    for (const auto& line : app.out_lines()) {
        if (line.find("[detector]") == std::string::npos) {
            text += line + "\n";
        }
    }
    return text;
}

// An event message whose data is an array of about `mib` MiB of short texts.
std::string short_texts_event(const std::string& type, std::size_t mib) {
    std::string text =
        R"({"op":5,"d":{"eventType":")" + type + R"(","eventIntent":1,"eventData":[)";
    const std::size_t size = mib << 20;
    text.reserve(size + 64);
    while (text.size() < size) {
        text += "\"abcdefgh\",\"ijklmnop\",\"qrstuvwx\",\"yzabcdef\",";
    }
    text += "\"ghijklmn\"]}}";
    return text;
}

// Events sent while a replay save waits for its answer, then the answer: the save still gets
// its ReplayBufferSaved, and the program stays within one bound however the events are shaped.
struct EventsDuringSave {
    const char* what;
    std::string type;  // of the events sent meanwhile
    int count;
    std::size_t mib;  // each event's size; 0: small events in one burst
};

std::ostream& operator<<(std::ostream& out, const EventsDuringSave& c) {
    return out << c.what;
}

class EventsWhileASaveWaits : public ObsWaitsRoad,
                              public ::testing::WithParamInterface<EventsDuringSave> {};

TEST_P(EventsWhileASaveWaits, NeitherSwellTheProgramNorPushOutTheSavedEvent) {
    const EventsDuringSave& c = GetParam();
    // Instrumented builds read these tens of MiB too slowly for the save's own answer limit,
    // and their resident size says nothing; the filtering itself is tested in every build.
    if (!test::kResidentSizeMeaningful && c.mib != 0) {
        GTEST_SKIP() << "needs an uninstrumented build";
    }
    if (c.mib == 0) {
        // Under ThreadSanitizer the program reads a small event in about 200 us, so 200,000 of
        // them would outlast the save's 30 s answer limit: instrumented builds (whose waits are
        // stretched) send a tenth, still far more than a stream buffers.
        const int count = test::kTimeScale > 1 ? c.count / 10 : c.count;
        obs_->add_rule(
            FakeObsRule("SaveReplayBuffer", FakeObsFault::event_burst(count, c.type), nullptr, 1));
    } else {
        const std::string message = short_texts_event(c.type, c.mib);
        obs_->on_request([this, message, count = c.count](const test::FakeObsRequest& r) {
            if (r.request_type == "SaveReplayBuffer") {
                for (int i = 0; i < count; ++i) {
                    obs_->send_raw(message);
                }
            }
        });
        // The answer goes out after the events, which the fake sends once this request's turn
        // is over.
        obs_->add_rule(FakeObsRule("SaveReplayBuffer", FakeObsFault::delayed(1s), nullptr, 1));
    }
    HeadlessDriver app(env());
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(obs_->wait_for_requests("StartReplayBuffer", 1));
    auto before = test::resident_mib(app.pid());
    ASSERT_TRUE(before);

    app.send("simulate_error_event");
    ASSERT_TRUE(obs_->wait_for_requests("SaveReplayBuffer", 1));
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1, 120s)) << errors_of(app);
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), "failed to save replay"), 0u);
    // The same connection still answers the detector.
    const auto shots = obs_->requests_of("GetSourceScreenshot").size();
    ASSERT_TRUE(obs_->wait_for_requests("GetSourceScreenshot", shots + 2, 30s));
    EXPECT_EQ(obs_->identified_count(), 1u);

    std::this_thread::sleep_for(3s);
    auto after = test::resident_mib(app.pid());
    auto peak = test::peak_resident_mib(app.pid());
    ASSERT_TRUE(after && peak);
    std::printf("[figures] %s: before %.1f MiB, peak %.1f MiB, 3 s after %.1f MiB\n", c.what,
                *before, *peak, *after);
    if (test::kResidentSizeMeaningful) {
        EXPECT_LT(*peak, 384.0);
    }
    EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EventsWhileASaveWaits,
    ::testing::Values(EventsDuringSave{"SixDenseOtherEvents", "Dense", 6, 12},
                      // Of the type the save waits for: kept for its stream, within the bound.
                      EventsDuringSave{"SixDenseSavedEvents", "ReplayBufferSaved", 6, 12},
                      EventsDuringSave{"AFloodOfSmallEvents", "CustomEvent", 200'000, 0}),
    [](const auto& info) { return std::string(info.param.what); });

// The data of an answer the client refuses to read, and the answer that never comes.
std::string deep_data() {
    return std::string(100'000, '[') + std::string(100'000, ']');
}

std::string empty_objects_of(std::size_t mib) {
    std::string text = "[";
    text.reserve((mib << 20) + 64);
    while (text.size() < (mib << 20)) {
        text += "{},{},{},{},{},{},{},{},";
    }
    return text + "{}]";
}

// Screenshots that cannot be had, three in a row: the detector's tick ends without holding up a
// replay save asked for meanwhile, and the next tick asks again at its usual pace, well within
// the 30 s a request may wait for its answer.
struct FailingShots {
    const char* what;
    // Made by the test that uses it, not as the program starts: some answers are tens of MiB.
    FakeObsFault (*fault)();
};

std::ostream& operator<<(std::ostream& out, const FailingShots& c) {
    return out << c.what;
}

class FailingScreenshots : public ObsWaitsRoad,
                           public ::testing::WithParamInterface<FailingShots> {};

TEST_P(FailingScreenshots, HoldUpNeitherASaveNorTheNextTick) {
    constexpr int kFailing = 3;
    obs_->add_rule(FakeObsRule("GetSourceScreenshot", GetParam().fault(), nullptr, kFailing));
    HeadlessDriver app(env());
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(obs_->wait_for_requests("GetSourceScreenshot", 1, 30s));

    const auto asked = std::chrono::steady_clock::now();
    app.send("simulate_error_event");
    ASSERT_TRUE(obs_->wait_for_requests("SaveReplayBuffer", 1, 10s));
    const auto saving = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1));
    ASSERT_TRUE(obs_->wait_for_requests("GetSourceScreenshot", kFailing + 2, 20s));
    const auto shots = std::chrono::steady_clock::now();
    using ms = std::chrono::milliseconds;
    std::printf("[figures] %s: save sent after %lld ms, %d screenshots after %lld ms\n",
                GetParam().what,
                static_cast<long long>(std::chrono::duration_cast<ms>(saving - asked).count()),
                kFailing + 2,
                static_cast<long long>(std::chrono::duration_cast<ms>(shots - asked).count()));
    auto status = app.call("get_capture_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"]["connected"], true);
    EXPECT_EQ(obs_->identified_count(), 1u);
    EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingScreenshots,
    ::testing::Values(
        FailingShots{"TooDeep", [] { return FakeObsFault::raw_answer(deep_data()); }},
        FailingShots{"TooDense", [] { return FakeObsFault::raw_answer(empty_objects_of(15)); }},
        FailingShots{"TooLarge", [] { return FakeObsFault::raw_answer(empty_objects_of(60)); }},
        FailingShots{"NotValid", [] { return FakeObsFault::raw_answer("[1,,2]"); }},
        FailingShots{"Unanswered", [] { return FakeObsFault::no_answer(); }}),
    [](const auto& info) { return std::string(info.param.what); });

// Screenshots that come after the tick's limit: the detector says once that it gives up on
// them, and once that they come in time again, however many ticks each state lasts.
TEST_F(ObsWaitsRoad, LateScreenshotsAreToldOnceAndSoIsTheirReturn) {
    constexpr int kLate = 3;
    obs_->add_rule(
        FakeObsRule("GetSourceScreenshot", FakeObsFault::delayed(2500ms), nullptr, kLate));
    HeadlessDriver app(env());
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    const std::string late = "[detector] OBS no da la captura de pantalla en 2 s";
    const std::string back = "[detector] OBS vuelve a dar la captura de pantalla a tiempo";
    ASSERT_TRUE(app.wait_err(late, 1, 30s)) << errors_of(app);
    ASSERT_TRUE(app.wait_err(back, 1, 30s)) << errors_of(app);
    EXPECT_GE(obs_->requests_of("GetSourceScreenshot").size(), std::size_t{kLate + 1});
    // Ticks in time go on without another line.
    const auto shots = obs_->requests_of("GetSourceScreenshot").size();
    ASSERT_TRUE(obs_->wait_for_requests("GetSourceScreenshot", shots + 3, 30s));
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), late), 1u);
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), back), 1u);
    EXPECT_EQ(app.finish(), 0);
}

// A connection lost while a tick waits is no answer: the return is told only once OBS answers
// again, on the new connection.
TEST_F(ObsWaitsRoad, ALostConnectionIsNotAReturnInTime) {
    obs_->add_rule(FakeObsRule("GetSourceScreenshot", FakeObsFault::delayed(2500ms), nullptr, 1));
    obs_->add_rule(FakeObsRule("GetSourceScreenshot", FakeObsFault::drop(), nullptr, 1));
    HeadlessDriver app(env());
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    const std::string late = "[detector] OBS no da la captura de pantalla en 2 s";
    const std::string back = "[detector] OBS vuelve a dar la captura de pantalla a tiempo";
    ASSERT_TRUE(app.wait_err(late, 1, 30s)) << errors_of(app);
    ASSERT_TRUE(app.wait_err(back, 1, 30s)) << errors_of(app);
    EXPECT_EQ(obs_->identified_count(), 2u) << errors_of(app);
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), back), 1u);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace cq
