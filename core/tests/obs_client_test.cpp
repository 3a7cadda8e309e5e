/*
 * Tests the OBS client's connection, request and event paths against a fake OBS server that can be
 * set to misbehave. Each test builds a FakeObs, connects to its port with connect_obs on the
 * fixture's runtime, then drives send_request and subscribe_events while the fake applies rules
 * added with add_rule, scripted events and raw messages. Failures are checked three ways: by
 * ObsErrorKind, by the error's own text, and by the user-facing text from obs_error_text. Results
 * are also checked on the fake's side, through the messages and requests it recorded and its open
 * connections; timed cases measure wall-clock spans around blocking run() calls.
 */
#include "capture/obs_client.hpp"
#include "capture/obs_auth.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsHandshake;
using test::FakeObsOptions;
using test::FakeObsProfile;
using K = ObsErrorKind;
using Connected = std::expected<std::shared_ptr<ObsClient>, ObsError>;
using Answer = std::expected<Json, ObsError>;

// Fixture whose helpers turn the client's awaitables into blocking calls, so each test reads as
// straight-line code against one shared runtime.
class ObsClientTest : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> aw) {
        // Hands the awaitable to test::run_on with the fixture's runtime and returns its result,
        // so the calling test thread waits for the coroutine to finish.
        return test::run_on(rt, std::move(aw));
    }
    Connected connect(const FakeObs& fake, std::optional<std::string> password,
                      ObsConnectOptions options = {}) {
        return run(connect_obs("127.0.0.1", fake.port(), std::move(password), options));
    }
    std::shared_ptr<ObsClient> connected(const FakeObs& fake,
                                         std::optional<std::string> password = std::nullopt,
                                         ObsConnectOptions options = {}) {
        auto c = connect(fake, std::move(password), options);
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value; a failure is recorded here, and callers then ASSERT_TRUE on the returned pointer.
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        // Yields nullptr on failure, so a test can stop with ASSERT_TRUE(client) instead of
        // dereferencing an empty expected.
        return c ? *c : nullptr;
    }
    Answer request(ObsClient& c, std::string type, std::optional<Json> data = std::nullopt) {
        // With no data the request carries no requestData; the returned Json is the answer's
        // response data.
        return run(c.send_request(std::move(type), std::move(data)));
    }

    // Shared by every run() and co_spawn in the fixture; it must outlive any future a test still
    // waits on.
    Runtime rt{3};
};

// Starts from default FakeObsOptions and lets the caller's lambda change only the fields a test
// cares about.
FakeObsOptions fake_options(const std::function<void(FakeObsOptions&)>& set) {
    FakeObsOptions o;
    set(o);
    return o;
}

ObsConnectOptions admitting_any_obs() {
    ObsConnectOptions o;
    // A lower bound of 0 accepts any OBS version, which the Obs29 profile needs, since
    // VersionMatrix shows 29.x is rejected under the default requirement.
    o.obs_version = VersionRequirement::at_least(0);
    return o;
}

// Connects with a password so that Identify must carry an authentication string.
TEST_F(ObsClientTest, HandshakeSendsIdentifyAndGetVersionAsTheProtocolWantsThem) {
    FakeObs fake(fake_options([&](FakeObsOptions& o) { o.password = "s3cret"; }));
    auto client = connected(fake, "s3cret");
    ASSERT_TRUE(client);
    auto raw = fake.received_messages();
    ASSERT_GE(raw.size(), 2u);
    Json identify = Json::parse(raw[0]);
    // The first 29 bytes are the fixed prefix before the authentication field, so this pins the
    // key order (op, then d, then rpcVersion) without depending on the authentication value.
    EXPECT_EQ(raw[0].substr(0, 29), R"({"op":1,"d":{"rpcVersion":1,")");
    EXPECT_TRUE(identify["d"]["authentication"].is_string());
    // With no subscriptions given, Identify omits eventSubscriptions entirely rather than sending
    // a default.
    EXPECT_FALSE(identify["d"].contains("eventSubscriptions"));
    // The handshake sends GetVersion right after Identify with id "1", so the caller's first
    // request gets id "2".
    EXPECT_EQ(raw[1], R"({"op":6,"d":{"requestType":"GetVersion","requestId":"1"}})");
    EXPECT_TRUE(client->connected());

    // Later requests count on from 2 and keep the caller's key order in requestData.
    Json data{{"sceneName", "Corvantiquell"},
              {"inputName", "Escritorio"},
              {"inputKind", "monitor_capture"},
              {"sceneItemEnabled", true}};
    // This request takes id "2", which makes CreateInput below id "3".
    ASSERT_TRUE(request(*client, "CreateScene", Json{{"sceneName", "Corvantiquell"}}));
    ASSERT_TRUE(request(*client, "CreateInput", data));
    raw = fake.received_messages();
    // The expected text lists requestData keys in the order the Json was built, not sorted, so any
    // reordering of keys breaks this exact string match.
    EXPECT_EQ(raw.back(),
              R"({"op":6,"d":{"requestType":"CreateInput","requestId":"3","requestData":)"
              R"({"sceneName":"Corvantiquell","inputName":"Escritorio",)"
              R"("inputKind":"monitor_capture","sceneItemEnabled":true}}})");
}

// Table of server/client password pairs and fake handshake faults, each mapped to the expected
// error kind or to success.
TEST_F(ObsClientTest, HandshakeOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> server_password;
        std::optional<std::string> client_password;
        FakeObsHandshake handshake;
        std::optional<K> error;
    };
    // The "empty password used as such" row shows an empty string is treated as a password and
    // differs from std::nullopt, which the "no password given" row shows fails against a protected
    // server.
    const Case cases[] = {
        {"right password", "pw", "pw", FakeObsHandshake::Normal, std::nullopt},
        {"empty password used as such", "", "", FakeObsHandshake::Normal, std::nullopt},
        {"password to an OBS without authentication", std::nullopt, "pw", FakeObsHandshake::Normal,
         std::nullopt},
        {"wrong password", "pw", "wrong", FakeObsHandshake::Normal, K::HandshakeFailed},
        {"no password given", "pw", std::nullopt, FakeObsHandshake::Normal, K::HandshakeFailed},
        {"first message not Hello", std::nullopt, std::nullopt, FakeObsHandshake::EventBeforeHello,
         K::HandshakeFailed},
        {"Identify never answered", std::nullopt, std::nullopt, FakeObsHandshake::NoIdentified,
         K::HandshakeFailed},
        {"no Hello (short wait)", std::nullopt, std::nullopt, FakeObsHandshake::NoHello,
         K::HandshakeFailed},
        {"no WebSocket handshake (short wait)", std::nullopt, std::nullopt,
         FakeObsHandshake::NoWebSocket, K::ConnectTimedOut},
    };
    // Shortened limits, so the rows whose fake never speaks end in about 300 ms each instead of
    // waiting out the default limits.
    ObsConnectOptions quick;
    quick.connect_timeout = 300ms;
    quick.hello_timeout = 300ms;
    quick.identified_timeout = 300ms;
    // A new FakeObs per row keeps one row's connection state and recorded messages out of the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObs fake(fake_options([&](FakeObsOptions& o) {
            o.password = c.server_password;
            o.handshake = c.handshake;
        }));
        auto r = connect(fake, c.client_password, quick);
        if (!c.error) {
            // Accessing r.error() is only evaluated when the EXPECT fails, so it runs only on an
            // error value.
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.error);
        // Only the handshake failures are checked against this user text; ConnectTimedOut has its
        // own text, shown in the name-resolution test below.
        if (c.error == K::HandshakeFailed) {
            EXPECT_EQ(obs_error_text(r.error()),
                      "OBS rechazó la conexión (contraseña o versión incorrecta)");
        }
        // A failed handshake leaves nothing open.
        EXPECT_TRUE(fake.wait_for_connections_closed());
    }
}

// Uses the default options, so the wait that ends the handshake is the client's own hello limit
// rather than the shortened one above.
TEST_F(ObsClientTest, SilentPeerFailsTheHandshakeAfterFiveSeconds) {
    FakeObs fake(fake_options([&](FakeObsOptions& o) { o.handshake = FakeObsHandshake::NoHello; }));
    auto start = std::chrono::steady_clock::now();
    auto r = connect(fake, std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::HandshakeFailed);
    // Allows 100 ms of timer slack below the five seconds the test name states.
    EXPECT_GE(took, 4900ms);
}

// Covers two ways to fail before any WebSocket traffic: a refused TCP connection and an unusable
// host.
TEST_F(ObsClientTest, NothingListeningIsConnectFailed) {
    std::uint16_t port;
    {
        asio::io_context io;
        // Binding port 0 makes the system pick a free port; the acceptor closes at the end of this
        // block, leaving that port with nothing listening.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    auto r = run(connect_obs("127.0.0.1", port, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::ConnectFailed);
    EXPECT_EQ(obs_error_text(r.error()), "no se pudo establecer conexión con OBS");
    // An empty host name also reports ConnectFailed, not a timeout or a separate kind.
    auto bad_host = run(connect_obs("", port, std::nullopt));
    ASSERT_FALSE(bad_host);
    EXPECT_EQ(bad_host.error().kind, K::ConnectFailed);
}

// A resolver that answers with the fake's address once `released` is set (or after 10 s).
struct StallingResolver {
    // The fake's port, returned as the only endpoint once the stall ends.
    std::uint16_t port;
    // Shared with every copy of the resolver function, so the test thread can release a resolution
    // that is already waiting on another thread.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    // Upper bound on the stall, so an unreleased resolver still returns and a lost test cannot
    // hang forever.
    std::chrono::milliseconds delay{10'000};

    // The lambda copies port, flag and delay, so it stays usable after the StallingResolver it
    // came from goes out of scope.
    HostResolver function() const {
        return [port = port, released = released, delay = delay](const std::string&,
                                                                 const std::string&) {
            auto until = std::chrono::steady_clock::now() + delay;
            // Polls every 10 ms; it returns at whichever comes first, release or the deadline, and
            // in both cases with the same endpoint.
            while (!*released && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            return ResolveResult(ResolvedEndpoints{{asio::ip::make_address("127.0.0.1"), port}});
        };
    }
};

// The resolver stalls for up to 10 s while the connect limit is 500 ms, so only the limit can end
// the attempt.
TEST_F(ObsClientTest, StalledNameResolutionEndsAtTheConnectLimit) {
    FakeObs fake;
    StallingResolver resolver{fake.port()};
    ObsConnectOptions options;
    options.connect_timeout = 500ms;
    options.resolve_host = resolver.function();
    auto start = std::chrono::steady_clock::now();
    auto r = run(connect_obs("obs.example", fake.port(), std::nullopt, options));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::ConnectTimedOut);
    EXPECT_EQ(obs_error_text(r.error()), "OBS no respondió a tiempo");
    EXPECT_GE(took, 500ms);
    // An upper bound of 5 s proves the client did not wait out the resolver's 10 s delay.
    EXPECT_LT(took, 5s);
    // The answer that comes afterwards connects nothing.
    *resolver.released = true;
    // Gives the late resolution time to act before checking that it opened no session.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.identified_count(), 0u);
    EXPECT_TRUE(fake.received_messages().empty());
}

// Worked example: resolution takes 1.5 s and the fake never completes the WebSocket handshake. A
// separate limit per stage would end near 3.5 s, while one shared 2 s limit ends at 2 s, which the
// bounds below tell apart.
TEST_F(ObsClientTest, ResolutionTcpAndOpeningHandshakeShareTheConnectLimit) {
    FakeObs fake(
        fake_options([&](FakeObsOptions& o) { o.handshake = FakeObsHandshake::NoWebSocket; }));
    StallingResolver resolver{fake.port()};
    resolver.delay = 1500ms;
    ObsConnectOptions options;
    options.connect_timeout = 2s;
    options.resolve_host = resolver.function();
    auto start = std::chrono::steady_clock::now();
    auto r = run(connect_obs("obs.example", fake.port(), std::nullopt, options));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::ConnectTimedOut);
    // 2 s in all, not 1.5 s of resolution on top of 2 s of handshake.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
}

// A stalled resolution must not hold up another connection's resolution.
TEST_F(ObsClientTest, ResolutionsDoNotQueueBehindAStalledOne) {
    FakeObs fake;
    StallingResolver stalled{fake.port()};
    ObsConnectOptions slow;
    slow.resolve_host = stalled.function();
    // Started without waiting, so the stalled resolution is in progress while the second
    // connection runs.
    auto first =
        asio::co_spawn(rt.executor(), connect_obs("obs.example", fake.port(), std::nullopt, slow),
                       asio::use_future);
    // Meanwhile a connection by name goes through the system's resolver at once.
    auto second = run(connect_obs("localhost", fake.port(), std::nullopt));
    EXPECT_TRUE(second) << second.error().text();
    *stalled.released = true;
    EXPECT_TRUE(first.get());
}

// Each row sets the versions the fake reports and the error expected, as kind plus the error's own
// text.
TEST_F(ObsClientTest, VersionMatrix) {
    struct Case {
        const char* obs;
        const char* ws;
        std::uint32_t rpc;
        std::optional<K> error;
        const char* text;
    };
    // The rows fix the order of checks: with OBS 29.0.2, websocket 6.0.0 and RPC 2 only the OBS
    // version is reported. With OBS 30.0.2, websocket 6.0.0 and RPC 2 the websocket version wins
    // over RPC. A "+meta" suffix passes, while the pre-release 31.0.0-beta1 fails although 31 is
    // above 30, and version strings like "30.0" or "v5.3.4" are unreadable answers rather than
    // rejections.
    const Case cases[] = {
        {"30.0.0", "5.3.0", 1, std::nullopt, ""},
        {"32.2.1", "5.6.2", 1, std::nullopt, ""},
        {"30.0.0+meta", "5.0.0", 1, std::nullopt, ""},
        {"30.1.0", "5.5.4", 1, std::nullopt, ""},
        {"29.1.3", "5.1.0", 1, K::ObsVersionRejected,
         "obs studio version 29.1.3 doesn't match required >=30"},
        {"31.0.0-beta1", "5.5.0", 1, K::ObsVersionRejected,
         "obs studio version 31.0.0-beta1 doesn't match required >=30"},
        {"29.0.2", "6.0.0", 2, K::ObsVersionRejected,
         "obs studio version 29.0.2 doesn't match required >=30"},
        {"30.0.2", "4.9.1", 1, K::WebSocketVersionRejected,
         "obs-websocket version 4.9.1 doesn't match required ^5"},
        {"30.0.2", "6.0.0", 2, K::WebSocketVersionRejected,
         "obs-websocket version 6.0.0 doesn't match required ^5"},
        {"30.0.2", "5.3.4", 2, K::RpcVersionRejected,
         "RPC version 1 requested, but server negotiated version 2"},
        {"30.0", "5.3.4", 1, K::AnswerUnreadable, "the response message could not be deserialized"},
        {"30.0.2", "v5.3.4", 1, K::AnswerUnreadable,
         "the response message could not be deserialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.obs) + " / " + c.ws);
        FakeObs fake(fake_options([&](FakeObsOptions& o) {
            o.obs_version = c.obs;
            o.websocket_version = c.ws;
            o.rpc_version = c.rpc;
        }));
        auto r = connect(fake, std::nullopt);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.error);
        EXPECT_EQ(r.error().text(), c.text);
        // Every version failure shows the user the same generic text, whatever the detailed kind.
        EXPECT_EQ(obs_error_text(r.error()), "OBS devolvió un error inesperado");
        // A rejected version still closes the connection the fake accepted.
        EXPECT_TRUE(fake.wait_for_connections_closed());
    }
}

// Refusals come back as RequestFailed with the fake's code and comment, and none of them breaks
// the connection.
TEST_F(ObsClientTest, RefusalsCarryTheirCodeAndComment) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(request(*client, "StartReplayBuffer"));
    // Starting the replay buffer a second time is refused by the fake.
    auto again = request(*client, "StartReplayBuffer");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, K::RequestFailed);
    EXPECT_EQ(again.error().code, 500);
    EXPECT_EQ(again.error().text(), "API error: OutputRunning");
    EXPECT_EQ(obs_error_text(again.error()), "OBS devolvió un error inesperado");

    // The rule's Json only matches requests whose data holds this parameterValue, so the obs_qsv11
    // request below passes through to the fake's normal answer.
    fake.add_rule({"SetProfileParameter", FakeObsFault::refuse(703, "no encoder"),
                   Json{{"parameterValue", "jim_nvenc"}}});
    // Refused with a code but no comment, so the error text falls back to the bare code.
    fake.add_rule({"GetStats", FakeObsFault::refuse(777)});
    auto nvenc = request(*client, "SetProfileParameter",
                         Json{{"parameterCategory", "SimpleOutput"},
                              {"parameterName", "RecEncoder"},
                              {"parameterValue", "jim_nvenc"}});
    ASSERT_FALSE(nvenc);
    EXPECT_EQ(nvenc.error().code, 703);
    EXPECT_EQ(nvenc.error().comment, "no encoder");
    EXPECT_TRUE(request(*client, "SetProfileParameter",
                        Json{{"parameterCategory", "SimpleOutput"},
                             {"parameterName", "RecEncoder"},
                             {"parameterValue", "obs_qsv11"}}));
    auto odd = request(*client, "GetStats");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().text(), "API error: 777");

    // Request data that is not an object fails on the client before anything is sent, as
    // SerializeFailed.
    auto not_object = request(*client, "CreateScene", Json::array({1}));
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().kind, K::SerializeFailed);
    // A lone 0xff byte is not valid UTF-8, so serializing the data fails; the connection stays up.
    auto bad_utf8 = request(*client, "CreateScene", Json{{"sceneName", "\xff"}});
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().kind, K::SerializeFailed);
    EXPECT_TRUE(client->connected());
}

// Sends 40 requests at once while some answers are delayed, then checks each future gets the value
// stored under its own parameter name.
TEST_F(ObsClientTest, ConcurrentRequestsGetTheirOwnAnswersWhateverTheOrder) {
    FakeObs fake;
    fake.update_state([](test::FakeObsState& st) {
        for (int i = 0; i < 40; ++i) {
            st.profile[{"Test", "P" + std::to_string(i)}] = "V" + std::to_string(i);
        }
    });
    // Every third request is answered late, so answers come back out of order.
    for (int i = 0; i < 40; i += 3) {
        fake.add_rule({"GetProfileParameter",
                       FakeObsFault::delayed(std::chrono::milliseconds(200 - i * 4)),
                       Json{{"parameterName", "P" + std::to_string(i)}}});
    }
    auto client = connected(fake);
    ASSERT_TRUE(client);
    std::vector<std::future<Answer>> futs;
    for (int i = 0; i < 40; ++i) {
        Json data{{"parameterCategory", "Test"}, {"parameterName", "P" + std::to_string(i)}};
        // Each request runs as its own coroutine on the runtime, so all 40 are in flight before
        // any future is read.
        futs.push_back(asio::co_spawn(
            rt.executor(), client->send_request("GetProfileParameter", data), asio::use_future));
    }
    for (int i = 0; i < 40; ++i) {
        auto a = futs[i].get();
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ((*a)["parameterValue"], "V" + std::to_string(i));
    }
    // Each id was used once.
    std::set<std::string> ids;
    for (auto& r : fake.requests()) {
        ids.insert(r.request_id);
    }
    // If any request id had been reused, the set would hold fewer entries than the fake recorded
    // requests.
    EXPECT_EQ(ids.size(), fake.requests().size());
}

// The answer limit is lowered to 300 ms so both lost answers fail quickly.
TEST_F(ObsClientTest, UnansweredRequestFailsAfterItsLimitAndTheConnectionGoesOn) {
    FakeObs fake;
    ObsConnectOptions o;
    o.answer_timeout = 300ms;
    auto client = connected(fake, std::nullopt, o);
    ASSERT_TRUE(client);
    // The trailing 1 makes the rule act once, as the later successful GetSceneList shows;
    // no_answer leaves the request unanswered.
    fake.add_rule({"GetSceneList", FakeObsFault::no_answer(), nullptr, 1});
    // An answer carrying another id does not complete the request, which therefore also runs into
    // the answer limit.
    fake.add_rule({"GetRecordDirectory", FakeObsFault::wrong_id(), nullptr, 1});
    for (const char* type : {"GetSceneList", "GetRecordDirectory"}) {
        auto r = request(*client, type);
        ASSERT_FALSE(r) << type;
        EXPECT_EQ(r.error().kind, K::AnswerLost);
    }
    EXPECT_TRUE(request(*client, "GetSceneList"));
    EXPECT_TRUE(client->connected());
}

// The connection keeps itself alive with pings: an OBS that answers them stays connected
// however long it has nothing to say, while one that keeps the socket open and answers nothing
// at all is lost at the idle limit, as if it had closed.
TEST_F(ObsClientTest, IdleLimitTellsAQuietObsFromASilentOne) {
    // The same setup runs twice: once with an OBS that only stays quiet, once with one that stops
    // answering entirely.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "quiet");
        FakeObs fake;
        ObsConnectOptions o;
        o.idle_limit = 1s;
        auto client = connected(fake, std::nullopt, o);
        ASSERT_TRUE(client);
        // Held open so the test can check below that losing the connection also ends an existing
        // stream.
        auto stream = client->subscribe_events();
        ASSERT_TRUE(stream);
        if (!silent) {
            // Waits through three and a half idle limits while the fake still answers the client's
            // pings.
            std::this_thread::sleep_for(3500ms);
            EXPECT_TRUE(client->connected());
            EXPECT_TRUE(request(*client, "GetSceneList"));
            continue;
        }
        // From here the fake keeps the socket open but sends nothing, pong replies included.
        fake.silence_connections();
        // The answer limit (30 s) is far off: the idle limit ends the wait.
        auto waiting = request(*client, "GetSceneList");
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().kind, K::AnswerLost);
        EXPECT_FALSE(client->connected());
        // The stream reports its end as an empty result rather than blocking.
        EXPECT_FALSE(run(stream->next()));
        auto later = client->subscribe_events();
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().kind, K::NotConnected);
        auto late = request(*client, "GetSceneList");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, K::NotConnected);
        // OBS is reachable again for a new connection.
        EXPECT_TRUE(connected(fake, std::nullopt, o));
    }
}

// Each junk message is dropped by the reader without closing the connection.
TEST_F(ObsClientTest, UndecodableMessagesAreSkipped) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    auto stream = client->subscribe_events();
    ASSERT_TRUE(stream);
    // The junk covers text that is not JSON, a non-object, a string op, and an answer with no
    // status that carries id "2", the id the GetVersion below will use, so that request still
    // succeeding shows the stray answer was not kept for it. The last item is an event lacking its
    // type.
    for (const char* junk : {"not json", "[1,2]", R"({"op":"5","d":{}})",
                             R"({"op":7,"d":{"requestId":"2"}})", R"({"op":5,"d":{}})"}) {
        fake.send_raw(junk);
    }
    fake.emit_event("CustomEvent", Json{{"after", "junk"}});
    auto e = run(stream->next());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event_type, "CustomEvent");
    EXPECT_EQ(e->event_data()["after"], "junk");
    // After the junk, requests still work, so the reader kept its place in the stream.
    EXPECT_TRUE(request(*client, "GetVersion"));
}

// A long but ordinary answer is read whole, a number beyond 64 bits included.
TEST_F(ObsClientTest, LongOrdinaryAnswersAreReadWhole) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    // The "big" number does not fit in 64 bits; the reader keeps it as a floating-point value
    // rather than rejecting the message, hence the double comparison below.
    std::string long_list = R"({"big":1180591620717411303424,"scenes":[)";
    for (int i = 0; i < 5'000; ++i) {
        long_list += fmt::format(R"({}{{"sceneIndex":{},"sceneName":"Escena {}"}})",
                                 i == 0 ? "" : ",", i, i);
    }
    long_list += "]}";
    // The fake sends this text as the answer's response data, about 5,000 scene entries in one
    // message.
    fake.add_rule({"GetSceneList", FakeObsFault::raw_answer(long_list), nullptr, 1});
    auto listed = request(*client, "GetSceneList");
    ASSERT_TRUE(listed) << obs_error_text(listed.error());
    ASSERT_EQ((*listed)["scenes"].size(), 5'000u);
    EXPECT_EQ((*listed)["scenes"][4'999]["sceneName"], "Escena 4999");
    EXPECT_EQ((*listed)["big"], 1180591620717411303424.0);
}

// Messages over the reader's bounds are skipped like any undecodable one: an event nested
// 100,000 levels deep, one of 60 MiB of empty objects, and answers of both kinds.
TEST_F(ObsClientTest, MessagesOverTheReadersBoundsAreSkippedAndTheConnectionGoesOn) {
    // 100,000 nested arrays: exceeds the reader's depth bound.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    std::string wide = "[";
    // Grows past 60 MiB (60 << 20 bytes), 16 empty objects per append, then is closed with a last
    // object and the bracket.
    while (wide.size() < (std::size_t{60} << 20)) {
        wide += "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},";
    }
    wide += "{}]";
    FakeObs fake;
    ObsConnectOptions o;
    // The skipped answers' requests fail at once, long before this limit.
    o.answer_timeout = test::scaled(120s);
    // Reading past the large messages takes a sanitizer build longer than the idle limit.
    o.idle_limit = test::scaled(kObsIdleLimit);
    auto client = connected(fake, std::nullopt, o);
    ASSERT_TRUE(client);
    auto stream = client->subscribe_events();
    ASSERT_TRUE(stream);
    // Each payload is sent once as an event's data, which the open stream must skip, and once as
    // an answer, whose request must fail.
    const std::string* const huge[] = {&deep, &wide};
    for (const std::string* data : huge) {
        fake.send_raw(R"({"op":5,"d":{"eventType":"Huge","eventIntent":1,"eventData":)" + *data +
                      "}}");
        fake.add_rule({"GetSceneList", FakeObsFault::raw_answer(*data), nullptr, 1});
        auto r = request(*client, "GetSceneList");
        ASSERT_FALSE(r);
        // The unreadable answer still completes its own request with AnswerUnreadable instead of
        // leaving it to time out.
        EXPECT_EQ(r.error().kind, K::AnswerUnreadable);
    }
    // This event must be the stream's first item, proving both oversized events were skipped.
    fake.emit_event("CustomEvent", Json{{"after", "bounds"}});
    auto e = run(stream->next());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event_type, "CustomEvent");
    auto scenes = request(*client, "GetSceneList");
    ASSERT_TRUE(scenes) << scenes.error().text();
    // "Scene" is the fake's default scene, so the normal answer path still works after the skipped
    // answers.
    EXPECT_EQ((*scenes)["scenes"][0]["sceneName"], "Scene");
    EXPECT_TRUE(client->connected());
}

TEST_F(ObsClientTest, LossDuringARequest) {
    // Runs once with a WebSocket close carrying a code and reason, and once with the connection
    // dropped without a close.
    for (auto fault : {FakeObsFault::close(1011, "gone"), FakeObsFault::drop()}) {
        FakeObs fake;
        auto client = connected(fake);
        ASSERT_TRUE(client);
        auto before = client->subscribe_events();
        ASSERT_TRUE(before);
        // Emitted before the fault so it is already queued on the stream when the connection is
        // lost.
        fake.emit_event("CustomEvent", Json{{"n", 1}});
        fake.add_rule({"SaveReplayBuffer", fault});
        auto r = request(*client, "SaveReplayBuffer");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::AnswerLost);
        // The earlier stream gives what it had, then ends.
        auto e = run(before->next());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event_data()["n"], 1);
        EXPECT_FALSE(run(before->next()));
        auto after = client->subscribe_events();
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().kind, K::NotConnected);
        EXPECT_FALSE(client->connected());
        // Nobody could answer a new request: it fails at once.
        auto late = request(*client, "GetVersion");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, K::NotConnected);
    }
}

TEST_F(ObsClientTest, ObsQuittingEndsStreamsAfterExitStarted) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    auto stream = client->subscribe_events();
    ASSERT_TRUE(stream);
    // The fake sends an ExitStarted event before closing; streams pass it on and then end.
    fake.shutdown();
    auto e = run(stream->next());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event_type, "ExitStarted");
    EXPECT_FALSE(run(stream->next()));
    EXPECT_FALSE(client->subscribe_events());
}

// Two streams must each receive ReplayBufferSaved with a path to a real file in the chosen record
// directory.
TEST_F(ObsClientTest, SavedReplayEventReachesEveryStreamEvenBeforeTheAnswer) {
    test::TempDir dir;
    FakeObs fake(
        fake_options([&](FakeObsOptions& o) { o.record_directory = dir.path().string(); }));
    auto client = connected(fake);
    ASSERT_TRUE(client);
    // The replay buffer must be running before SaveReplayBuffer can succeed.
    ASSERT_TRUE(request(*client, "StartReplayBuffer"));
    auto a = client->subscribe_events();
    auto b = client->subscribe_events();
    ASSERT_TRUE(a && b);
    // Acts once, so the first round gets the event before the answer and the second round the
    // fake's usual order.
    fake.add_rule({"SaveReplayBuffer", FakeObsFault::event_first(), nullptr, 1});
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(request(*client, "SaveReplayBuffer"));
        for (auto* s : {&*a, &*b}) {
            std::optional<ObsEvent> e;
            // Skips any other events until the saved-replay event; an ended stream ends the loop
            // with an empty result, which the ASSERT below catches.
            do {
                e = run(s->next());
            } while (e && e->event_type != "ReplayBufferSaved");
            ASSERT_TRUE(e);
            std::filesystem::path p = e->event_data()["savedReplayPath"].get<std::string>();
            EXPECT_EQ(p.parent_path(), dir.path());
            EXPECT_TRUE(std::filesystem::exists(p));
        }
    }
    // A stream subscribed now does not see the earlier events.
    auto c = client->subscribe_events();
    ASSERT_TRUE(c);
    // Emitted without data, so the event's data is null; the stream's first item being this event
    // shows it missed the earlier ReplayBufferSaved events.
    fake.emit_event("CustomEvent");
    auto e = run(c->next());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event_type, "CustomEvent");
    EXPECT_TRUE(e->event_data().is_null());
}

// A stream that is not read while too many events arrive is ended, while the client and later
// streams carry on.
TEST_F(ObsClientTest, StreamThatFallsBehindEndsWhileTheConnectionLives) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    auto lagging = client->subscribe_events();
    ASSERT_TRUE(lagging);
    // The fake sends 101 events before answering, all while nothing reads the lagging stream.
    fake.add_rule({"GetSceneList", FakeObsFault::event_burst(101), nullptr, 1});
    ASSERT_TRUE(request(*client, "GetSceneList"));  // answered after the burst
    EXPECT_FALSE(run(lagging->next()));
    auto fresh = client->subscribe_events();
    ASSERT_TRUE(fresh);
    // 100 events are kept whole, in order, by a stream nobody read during the burst, whereas 101
    // ended one.
    fake.add_rule({"GetSceneList", FakeObsFault::event_burst(100), nullptr, 1});
    ASSERT_TRUE(request(*client, "GetSceneList"));
    for (int i = 0; i < 100; ++i) {
        auto e = run(fresh->next());
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->event_data()["index"], i);
    }
    EXPECT_TRUE(client->connected());
}

// An answer larger than max_message_size ends the connection, not just the request, unlike the
// reader-bound case above.
TEST_F(ObsClientTest, OversizedMessageEndsTheConnection) {
    FakeObs fake;
    ObsConnectOptions o;
    // Small enough that the screenshot answer below exceeds it.
    o.max_message_size = 4096;
    auto client = connected(fake, std::nullopt, o);
    ASSERT_TRUE(client);
    auto r = request(*client, "GetSourceScreenshot",
                     Json{{"sourceName", "Scene"}, {"imageFormat", "png"}});  // 1280x720
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::AnswerLost);
    EXPECT_FALSE(client->subscribe_events());
}

// Releasing the last reference to the client must close the socket and end its streams without an
// explicit close call.
TEST_F(ObsClientTest, DroppingTheClientClosesTheConnectionAtOnce) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    auto stream = client->subscribe_events();
    ASSERT_TRUE(stream);
    // Exactly one connection, so the wait below can only succeed by closing it.
    EXPECT_EQ(fake.open_connections(), 1u);
    client.reset();
    EXPECT_TRUE(fake.wait_for_connections_closed());
    EXPECT_FALSE(run(stream->next()));
}

// The fake's answers written by hand (scripted data, a set screenshot) are whole messages, and a
// new screenshot replaces the one answered before.
TEST_F(ObsClientTest, FakeAnswersWrittenByHandAreWholeMessages) {
    FakeObs fake;
    auto client = connected(fake);
    ASSERT_TRUE(client);
    fake.add_rule({"GetSceneList", FakeObsFault::raw_answer(R"({"scenes":[]})"), nullptr, 1});
    auto scenes = request(*client, "GetSceneList");
    ASSERT_TRUE(scenes) << scenes.error().text();
    EXPECT_EQ(*scenes, Json::parse(R"({"scenes":[]})"));

    const Json shot{{"sourceName", "Scene"}, {"imageFormat", "png"}};
    // Each screenshot is requested twice, so a stale answer from the previous one would show up as
    // a mismatch.
    for (std::string png : {"first", "second"}) {
        fake.set_screenshot(png);
        for (int i = 0; i < 2; ++i) {
            auto r = request(*client, "GetSourceScreenshot", shot);
            ASSERT_TRUE(r) << r.error().text();
            // imageData is a data URL with the base64 of the exact bytes set on the fake.
            EXPECT_EQ((*r)["imageData"], "data:image/png;base64," + base64_encode(png));
        }
    }
}

// Each profile is checked request by request against the flags in its row, using a version
// requirement that admits all three.
TEST_F(ObsClientTest, FakeProfilesAnswerAsTheirObsDoes) {
    test::TempDir dir;
    struct Case {
        FakeObsProfile profile;
        const char* version;
        bool uuids;
        bool set_record_dir;
        bool monitor_capture;
    };
    // Per row: the reported version, whether answers carry uuids, whether SetRecordDirectory
    // works, and whether monitor_capture is available.
    const Case cases[] = {
        {FakeObsProfile::Obs32, "32.2.1", true, true, true},
        {FakeObsProfile::Obs30, "30.0.2", false, true, true},
        {FakeObsProfile::Obs29, "29.0.2", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        FakeObs fake(fake_options([&](FakeObsOptions& o) { o.profile = c.profile; }));
        auto client = connected(fake, std::nullopt, admitting_any_obs());
        ASSERT_TRUE(client);
        auto v = request(*client, "GetVersion");
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["obsVersion"], c.version);

        auto scene = request(*client, "CreateScene", Json{{"sceneName", "Corvantiquell"}});
        ASSERT_TRUE(scene);
        // Without uuids the answer to CreateScene has no data at all, as the next line also
        // checks.
        EXPECT_EQ(scene->is_object() && scene->contains("sceneUuid"), c.uuids);
        EXPECT_EQ(c.uuids, !scene->is_null());
        // Creating the same scene again is refused with a code.
        auto dup = request(*client, "CreateScene", Json{{"sceneName", "Corvantiquell"}});
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().code, 601);

        auto input = request(*client, "CreateInput",
                             Json{{"sceneName", "Corvantiquell"},
                                  {"inputName", "Escritorio"},
                                  {"inputKind", "monitor_capture"},
                                  {"sceneItemEnabled", true}});
        EXPECT_EQ(bool(input), c.monitor_capture);
        if (!input) {
            EXPECT_EQ(input.error().code, 605);
        }
        // The kinds CreateInput takes are those GetInputKindList lists, versioned by default.
        for (bool unversioned : {false, true}) {
            // Asked both ways; only the versioned list names color_source_v3, and only the
            // unversioned one names color_source.
            auto kinds = request(*client, "GetInputKindList", Json{{"unversioned", unversioned}});
            ASSERT_TRUE(kinds);
            const Json& listed = (*kinds)["inputKinds"];
            auto has = [&](const char* kind) {
                return std::find(listed.begin(), listed.end(), kind) != listed.end();
            };
            EXPECT_EQ(has("monitor_capture"), c.monitor_capture);
            EXPECT_TRUE(has("xshm_input"));
            EXPECT_EQ(has("color_source_v3"), !unversioned);
            EXPECT_EQ(has("color_source"), unversioned);
        }

        ASSERT_TRUE(
            request(*client, "SetCurrentProgramScene", Json{{"sceneName", "Corvantiquell"}}));
        auto current = request(*client, "GetCurrentProgramScene");
        ASSERT_TRUE(current);
        EXPECT_EQ((*current)["currentProgramSceneName"], "Corvantiquell");
        // Only the uuid-bearing profiles also return the name under sceneName.
        EXPECT_EQ(current->contains("sceneName"), c.uuids);

        auto set_dir =
            request(*client, "SetRecordDirectory", Json{{"recordDirectory", dir.path().string()}});
        // Where the profile lacks SetRecordDirectory the request fails with a code; otherwise the
        // new directory is read back.
        EXPECT_EQ(bool(set_dir), c.set_record_dir);
        if (!set_dir) {
            EXPECT_EQ(set_dir.error().code, 204);
        } else {
            auto dir_now = request(*client, "GetRecordDirectory");
            ASSERT_TRUE(dir_now);
            EXPECT_EQ((*dir_now)["recordDirectory"], dir.path().string());
        }

        auto shot = request(*client, "GetSourceScreenshot",
                            Json{{"sourceName", "Corvantiquell"},
                                 {"imageFormat", "png"},
                                 {"imageWidth", 960},
                                 {"imageHeight", 540}});
        ASSERT_TRUE(shot);
        // A prefix test: rfind from position 0 returns 0 only when imageData starts with this
        // string.
        EXPECT_EQ((*shot)["imageData"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0),
                  0u);
        // An unknown source name is refused with a code rather than answered with an empty image.
        auto missing = request(*client, "GetSourceScreenshot",
                               Json{{"sourceName", "Nope"}, {"imageFormat", "png"}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, 600);
    }
}

}  // namespace
}  // namespace cq
