/*
 * Tests save_replay, start_replay_buffer, wait_replay_saved and replay_buffer_running against a
 * FakeObs listening on a local port. The fixture owns a TempDir and a three-thread Runtime; run()
 * drives one awaitable on that runtime from the test thread and connect() opens a client to the
 * fake. Most tests connect, start the replay buffer, then add a FakeObsRule on SaveReplayBuffer to
 * shape what arrives before the answer: bursts of other events, an early saved event, a delay or
 * an overlong path. They check that the returned path is the one the fake recorded or the one an
 * early event carried, and that failures carry both an English text and a Spanish user text.
 */
#include "capture/replay_save.hpp"
#include "capture/obs_client.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsOptions;
using test::FakeObsRule;

class ReplaySave : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> aw) {
        // Blocks the test thread until the awaitable finishes on rt and hands back its value.
        return test::run_on(rt, std::move(aw));
    }
    std::shared_ptr<ObsClient> connect(FakeObs& fake) {
        auto c = run(connect_obs("127.0.0.1", fake.port(), std::nullopt));
        // On failure the error text is recorded and nullptr returned, so each test asserts on the
        // pointer before using it.
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? *c : nullptr;
    }
    // The fake records its replays here rather than in the system's temporary folder.
    FakeObsOptions recording_here() const {
        FakeObsOptions o;
        o.record_directory = tmp_.path().string();
        return o;
    }
    // Built on recording_here so a delayed save still records into the test's own folder.
    FakeObsOptions with_save_delay(std::chrono::milliseconds delay) const {
        FakeObsOptions o = recording_here();
        o.save_delay = delay;
        return o;
    }

    // Declared before rt, so it is destroyed after it: the runtime's threads stop before the
    // folder is removed.
    test::TempDir tmp_;
    Runtime rt{3};
};

TEST_F(ReplaySave, GivesThePathOfTheSavedReplay) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));
    auto saved = run(save_replay(*client));
    ASSERT_TRUE(saved) << saved.error().text();
    auto replays = fake.state().saved_replays;
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_EQ(*saved, replays[0]);
}

TEST_F(ReplaySave, OtherEventsAreSkippedAndAnEventBeforeTheAnswerCounts) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));

    // Five SceneNameChanged events come with the save; save_replay must skip them and still give
    // the path the fake recorded.
    fake.add_rule(FakeObsRule("SaveReplayBuffer", FakeObsFault::event_burst(5, "SceneNameChanged"),
                              nullptr, 1));
    auto after_burst = run(save_replay(*client));
    ASSERT_TRUE(after_burst) << after_burst.error().text();
    EXPECT_EQ(*after_burst, fake.state().saved_replays.at(0));

    // A ReplayBufferSaved event sent before the answer carries a path the fake never wrote, so
    // getting "/tmp/early.mkv" back shows the save took that event's path.
    Json early{{"savedReplayPath", "/tmp/early.mkv"}};
    fake.add_rule(FakeObsRule("SaveReplayBuffer",
                              FakeObsFault::event_first("ReplayBufferSaved", early), nullptr, 1));
    auto first = run(save_replay(*client));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "/tmp/early.mkv");
}

// Far more other events than a stream buffers, before the answer: the save's wait keeps only
// the event it waits for, so none of them pushes that one out.
TEST_F(ReplaySave, AFloodOfOtherEventsDoesNotPushOutTheSavedOne) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));
    // 5,000 other events arrive before the answer.
    fake.add_rule(FakeObsRule("SaveReplayBuffer", FakeObsFault::event_burst(5'000), nullptr, 1));
    auto saved = run(save_replay(*client));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, fake.state().saved_replays.at(0));
}

// More saved events before the answer than a stream buffers: the save takes the first, and
// those after it never cost it the save.
TEST_F(ReplaySave, AFloodOfSavedEventsBeforeTheAnswerKeepsTheFirst) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));
    // Each SaveReplayBuffer request makes the handler emit 150 saved events, each with its own
    // path, clip-0 through clip-149.
    fake.on_request([&fake](const test::FakeObsRequest& r) {
        if (r.request_type == "SaveReplayBuffer") {
            for (int i = 0; i < 150; ++i) {
                fake.emit_event("ReplayBufferSaved",
                                Json{{"savedReplayPath", fmt::format("/tmp/clip-{}.mkv", i)}});
            }
        }
    });
    // The answer goes out after the events, which the fake sends once this request's turn is
    // over.
    fake.add_rule(FakeObsRule("SaveReplayBuffer", FakeObsFault::delayed(300ms), nullptr, 1));
    auto saved = run(save_replay(*client));
    // Cleared right after the save, so no later request repeats the burst while the handler still
    // refers to the fake.
    fake.on_request({});
    ASSERT_TRUE(saved) << saved.error().text();
    // "/tmp/clip-0.mkv" shows the first of the 150 was kept, not a later one.
    EXPECT_EQ(*saved, "/tmp/clip-0.mkv");
}

// A path no file can have (it does not fit PATH_MAX with its terminating zero) fails the save
// as an answer that cannot be read; the connection goes on.
TEST_F(ReplaySave, APathLongerThanAnyFilesFailsTheSave) {
    struct Case {
        std::size_t length;
        bool taken;
    };
    // A path of exactly kSavedPathMax bytes is taken; one byte more, and a 15 MiB path, are
    // refused.
    const Case cases[] = {
        {kSavedPathMax, true}, {kSavedPathMax + 1, false}, {std::size_t{15} << 20, false}};
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // "/tmp/" and ".mkv" add 9 bytes, so c.length - 9 x's make the whole path exactly c.length
        // bytes; with kSavedPathMax + 1 the path is one byte over.
        const std::string path = "/tmp/" + std::string(c.length - 9, 'x') + ".mkv";
        fake.add_rule(FakeObsRule(
            "SaveReplayBuffer",
            FakeObsFault::event_first("ReplayBufferSaved", Json{{"savedReplayPath", path}}),
            nullptr, 1));
        auto saved = run(save_replay(*client));
        if (c.taken) {
            ASSERT_TRUE(saved) << saved.error().text();
            EXPECT_EQ(*saved, path);
            continue;
        }
        ASSERT_FALSE(saved);
        // A refused path is an unreadable answer, not a lost connection, and the client is checked
        // still connected once every case has run.
        EXPECT_FALSE(saved.error().not_connected());
        EXPECT_EQ(saved.error().text(), "the response message could not be deserialized");
        EXPECT_EQ(saved.error().user_text(), "OBS devolvió un error inesperado");
    }
    EXPECT_TRUE(client->connected());
}

TEST_F(ReplaySave, NoConfirmationInTimeIsATimeoutWithBothTexts) {
    // The fake waits 5 s before saving, so the caller's 200 ms limit ends the wait first, and the
    // client stays connected.
    FakeObs fake(with_save_delay(5s));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(start_replay_buffer(*client)));
    auto saved = run(save_replay(*client, 200ms));
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().not_connected());
    EXPECT_EQ(saved.error().text(),
              "timed out waiting for OBS to confirm the replay buffer was saved");
    EXPECT_EQ(saved.error().user_text(), "OBS no confirmó el guardado del clip a tiempo");
    EXPECT_TRUE(client->connected());
}

TEST_F(ReplaySave, AnEndedStreamKeepsWaitingUntilTheCallersDeadline) {
    using namespace asio::experimental::awaitable_operators;
    // No fake here: the stream is subscribed before the event is published so it receives it, and
    // close() then ends the stream.
    ObsEventBroadcaster events;
    auto stream = events.subscribe(rt.executor());
    ASSERT_TRUE(stream);
    events.publish("SceneNameChanged", Json::object());
    events.close();
    auto outcome = run([&]() -> asio::awaitable<int> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, 100ms);
        auto waited = wait_replay_saved(*stream);
        auto timed = deadline.async_wait(asio::use_awaitable);
        // The || operator yields the index of whichever finishes first, 0 for the wait and 1 for
        // the timer, and cancels the other; 1 means the wait went on after the stream ended.
        auto first = co_await (std::move(waited) || std::move(timed));
        co_return static_cast<int>(first.index());
    }());
    EXPECT_EQ(outcome, 1);
}

TEST_F(ReplaySave, AnEndedConnectionIsNotConnectedAndSendsNothing) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    // After the drop, the loop polls up to 200 times at 10 ms, about 2 s, for the client to
    // notice; the save must then fail as not connected without sending a request.
    fake.drop_connections();
    for (int i = 0; i < 200 && client->connected(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    auto saved = run(save_replay(*client));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().not_connected());
    EXPECT_TRUE(fake.requests_of("SaveReplayBuffer").empty());
}

TEST_F(ReplaySave, StartingARunningReplayBufferCountsAsRunning) {
    FakeObs fake(recording_here());
    auto client = connect(fake);
    ASSERT_TRUE(client);
    // Starting an already running buffer fails with code 500, and replay_buffer_running counts
    // both that and success as running, while a 604 failure is not.
    auto first = run(start_replay_buffer(*client));
    auto second = run(start_replay_buffer(*client));
    EXPECT_TRUE(replay_buffer_running(first));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, 500);
    EXPECT_TRUE(replay_buffer_running(second));
    EXPECT_FALSE(replay_buffer_running(std::unexpected(ObsError::request_failed(604, {}))));
}

}  // namespace
}  // namespace cq
