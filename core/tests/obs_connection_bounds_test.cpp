// What one OBS connection may hold at once, and how the requests whose answers it cannot read
// end: events kept for streams count against the bound of the next message, a stream keeps only
// the event types it asked for, and a refused answer ends its request at once.

#include "capture/obs_client.hpp"
#include "capture/obs_events.hpp"
#include "capture/obs_message.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeObs;
using test::FakeObsFault;
using K = ObsErrorKind;
using test::run_on;

TEST(FilteredStreams, KeepOnlyTheirTypesSoOtherEventsNeitherQueueNorPushThemOut) {
    Runtime rt(2);
    ObsEventBroadcaster b;
    auto saved = b.subscribe(rt.executor(), {"ReplayBufferSaved"});
    auto either = b.subscribe(rt.executor(), {"A", "B"});
    auto all = b.subscribe(rt.executor());
    ASSERT_TRUE(saved && either && all);
    b.publish("B", Json{{"n", 1}});
    for (int i = 0; i < 1000; ++i) {
        b.publish("CustomEvent", Json{{"n", 1}});
    }
    b.publish("ReplayBufferSaved", Json{{"n", 1}});
    b.publish("A", Json{{"n", 1}});
    b.close();

    auto first = run_on(rt, saved->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event_type, "ReplayBufferSaved");
    EXPECT_FALSE(run_on(rt, saved->next()));
    std::vector<std::string> got;
    while (auto e = run_on(rt, either->next())) {
        got.push_back(e->event_type);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"B", "A"}));
    // The stream of every event fell more than a hundred behind and ended.
    EXPECT_FALSE(run_on(rt, all->next()));
}

// An event's bytes count from its publication until its last holder lets it go, whoever that
// is: the stream's queue, a reader of the stream, or nobody at all.
TEST(HeldEventBytes, CountWhileAnyHolderKeepsTheEvent) {
    Runtime rt(2);
    struct Case {
        const char* what;
        std::function<void(ObsEventBroadcaster&, std::optional<ObsEventStream>&,
                           std::optional<ObsEvent>&)>
            let_go;
    };
    const Case cases[] = {
        {"the stream is dropped unread", [](auto&, auto& stream, auto&) { stream.reset(); }},
        {"the connection ends and the stream is dropped",
         [](auto& b, auto& stream, auto&) {
             b.close();
             stream.reset();
         }},
        {"the event read is dropped",
         [&rt](auto&, auto& stream, auto& taken) {
             taken = run_on(rt, stream->next());
             ASSERT_TRUE(taken);
             taken.reset();
         }},
    };
    for (const Case& c : cases) {
        auto held = std::make_shared<HeldBytes>();
        ObsEventBroadcaster b;
        std::optional<ObsEventStream> stream = b.subscribe(rt.executor(), {"Kept"});
        ASSERT_TRUE(stream);
        b.publish("Unwanted", Json{{"n", 1}}, held, 1000);
        EXPECT_EQ(held->now(), 0u) << c.what;
        b.publish("Kept", Json{{"n", 1}}, held, 1000);
        b.publish("Kept", Json{{"n", 2}}, held, 24);
        EXPECT_EQ(held->now(), 1024u) << c.what;
        std::optional<ObsEvent> taken;
        c.let_go(b, stream, taken);
        if (stream) {
            stream.reset();
        }
        EXPECT_EQ(held->now(), 0u) << c.what;
    }
}

class ObsConnectionBounds : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> aw) {
        return run_on(rt, std::move(aw));
    }
    std::shared_ptr<ObsClient> connected(const FakeObs& fake, ObsConnectOptions options = {}) {
        auto c = run(connect_obs("127.0.0.1", fake.port(), std::nullopt, std::move(options)));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? *c : nullptr;
    }
    std::expected<Json, ObsError> request(ObsClient& c, std::string type) {
        return run(c.send_request(std::move(type)));
    }

    Runtime rt{3};
};

// Events kept unread for a stream hold their part of the connection's bound: an event that
// would not fit beside them is skipped as over the bound, and once they are let go an event as
// large is read again.
TEST_F(ObsConnectionBounds, KeptEventsCountAgainstTheBoundOfTheNextMessage) {
    std::string zeros = "[0";
    while (zeros.size() < (std::size_t{6} << 20)) {
        zeros += ",0,0,0,0,0,0,0,0";
    }
    zeros += "]";
    const std::string big =
        R"({"op":5,"d":{"eventType":"Big","eventIntent":1,"eventData":)" + zeros + "}}";
    {
        // Alone, one such event fits; two of them held at once would not.
        ObsMessageReader reader;
        std::string padded = big + std::string(kObsMessagePadding, ' ');
        auto alone = reader.read(std::string_view(padded.data(), big.size()), big.size());
        ASSERT_TRUE(alone);
        ASSERT_GT(2 * reader.last_value_bytes(), kObsMessageMemoryBound);
    }

    FakeObs fake;
    ObsConnectOptions o;
    o.idle_limit = test::scaled(kObsIdleLimit);
    auto client = connected(fake, o);
    ASSERT_TRUE(client);
    auto stream = client->subscribe_events({"Big", "Marker"});
    // Tells when every earlier message has been read, without taking from `stream`.
    auto markers = client->subscribe_events({"Marker"});
    ASSERT_TRUE(stream && markers);
    auto next_type = [&](ObsEventStream& s) {
        auto e = run(s.next());
        return e ? e->event_type : std::string("(ended)");
    };

    for (int i = 0; i < 3; ++i) {
        fake.send_raw(big);
    }
    fake.emit_event("Marker");
    ASSERT_EQ(next_type(*markers), "Marker");
    EXPECT_EQ(next_type(*stream), "Big");
    EXPECT_EQ(next_type(*stream), "Marker");

    // Nothing is held now: the next one is read.
    fake.send_raw(big);
    fake.emit_event("Marker");
    ASSERT_EQ(next_type(*markers), "Marker");
    EXPECT_EQ(next_type(*stream), "Big");
    EXPECT_EQ(next_type(*stream), "Marker");
    EXPECT_TRUE(request(*client, "GetVersion"));
    EXPECT_TRUE(client->connected());
}

// A message larger than the room the kept events leave is refused while it is read, without
// holding it: an answer among such messages ends its request at once, and the connection goes
// on. Once the events are let go, the same answer is read.
TEST_F(ObsConnectionBounds, AMessageLargerThanTheRoomLeftIsRefusedAndTheConnectionGoesOn) {
    std::string zeros = "[0";
    while (zeros.size() < (std::size_t{192} << 10)) {
        zeros += ",0,0,0,0,0,0,0,0";
    }
    zeros += "]";
    const std::string dense =
        R"({"op":5,"d":{"eventType":"Dense","eventIntent":1,"eventData":)" + zeros + "}}";
    std::size_t value_bytes = 0;
    std::size_t read_bytes = 0;
    {
        ObsMessageReader reader;
        std::string padded = dense + std::string(kObsMessagePadding, ' ');
        ASSERT_TRUE(reader.read(std::string_view(padded.data(), dense.size()), dense.size()));
        value_bytes = reader.last_value_bytes();
        read_bytes = reader.last_read_bytes();
    }
    // Enough events to fill the bound, fewer than a stream buffers (a marker follows them).
    const std::size_t events = kObsMessageMemoryBound / value_bytes + 1;
    ASSERT_LT(events + 1, ObsEventBroadcaster::kDefaultCapacity);
    // The room they leave is less than reading one more of them takes.
    const std::string data = "\"" + std::string(read_bytes + (std::size_t{1} << 20), 'a') + "\"";

    FakeObs fake;
    ObsConnectOptions o;
    // Far beyond the test's own wait: a request still waiting for it would hang the test.
    o.answer_timeout = 1h;
    o.idle_limit = test::scaled(kObsIdleLimit);
    auto client = connected(fake, o);
    ASSERT_TRUE(client);
    std::optional kept = client->subscribe_events({"Dense", "Marker"});
    auto markers = client->subscribe_events({"Marker"});
    ASSERT_TRUE(*kept && markers);
    for (std::size_t i = 0; i < events; ++i) {
        fake.send_raw(dense);
    }
    fake.emit_event("Marker");
    auto marker = run(markers->next());
    ASSERT_TRUE(marker);

    auto large_answer = [&] {
        fake.add_rule({"GetSceneList", FakeObsFault::raw_answer(data), nullptr, 1});
        return run_on(rt, client->send_request("GetSceneList"), test::scaled(60s));
    };
    auto refused = large_answer();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::AnswerUnreadable);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(request(*client, "GetVersion"));

    kept.reset();
    auto read = large_answer();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->get_ref<const std::string&>().size(), data.size() - 2);
    EXPECT_TRUE(client->connected());
}

// Answers the client cannot read end their requests at once with AnswerUnreadable, long before
// the request's own limit; the connection goes on.
TEST_F(ObsConnectionBounds, RefusedAnswersEndTheirRequestsAtOnce) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    auto empty_objects = [](std::size_t mib) {
        std::string text = "[";
        while (text.size() < (mib << 20)) {
            text += "{},{},{},{},{},{},{},{},";
        }
        return text + "{}]";
    };

    FakeObs fake;
    ObsConnectOptions o;
    // Far beyond the test's own wait: a request still waiting for it would hang the test.
    o.answer_timeout = 1h;
    o.idle_limit = test::scaled(kObsIdleLimit);
    auto client = connected(fake, o);
    ASSERT_TRUE(client);
    struct Case {
        const char* what;
        FakeObsFault fault;
    };
    const Case cases[] = {
        {"too deep", FakeObsFault::raw_answer(deep)},
        {"too many values", FakeObsFault::raw_answer(empty_objects(15))},
        {"too large to read at all", FakeObsFault::raw_answer(empty_objects(60))},
        {"not JSON", FakeObsFault::raw_answer("[1,,2]")},
    };
    for (const Case& c : cases) {
        fake.add_rule({"GetSceneList", c.fault, nullptr, 1});
        auto answered =
            asio::co_spawn(rt.executor(), client->send_request("GetSceneList"), asio::use_future);
        ASSERT_EQ(answered.wait_for(test::scaled(60s)), std::future_status::ready) << c.what;
        auto r = answered.get();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, K::AnswerUnreadable) << c.what;
        EXPECT_EQ(obs_error_text(r.error()), "OBS devolvió un error inesperado");
    }
    // An answer that is JSON but no answer (no requestStatus) ends its request the same way.
    fake.on_request([&fake](const test::FakeObsRequest& r) {
        if (r.request_type == "GetSceneList") {
            fake.send_raw(R"({"op":7,"d":{"requestId":")" + r.request_id + R"("}})");
        }
    });
    fake.add_rule({"GetSceneList", FakeObsFault::no_answer(), nullptr, 1});
    auto answered =
        asio::co_spawn(rt.executor(), client->send_request("GetSceneList"), asio::use_future);
    ASSERT_EQ(answered.wait_for(test::scaled(60s)), std::future_status::ready);
    auto r = answered.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::AnswerUnreadable);
    fake.on_request({});

    auto scenes = request(*client, "GetSceneList");
    ASSERT_TRUE(scenes) << scenes.error().text();
    EXPECT_TRUE(client->connected());
}

}  // namespace
}  // namespace cq
