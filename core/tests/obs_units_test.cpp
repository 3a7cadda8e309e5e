/*
 * Unit tests for the OBS client's pieces: the authentication string and base64, the bounded JSON
 * message reader, port parsing, detection of an external OBS from the environment, semantic
 * versions and requirements, error texts, and the event broadcaster's per-stream buffers. Message
 * texts of chosen depth, size and shape are built by small helpers, wrapped as request answers
 * where needed, and fed through read_obs_text, which appends the padding the reader may look at
 * past the end. Broadcaster tests run coroutines on a two-thread Runtime, through run_on or
 * co_spawn with use_future, and drain each stream until next() yields nothing.
 */
#include "capture/obs_auth.hpp"
#include "capture/obs_config.hpp"
#include "capture/obs_error.hpp"
#include "capture/obs_events.hpp"
#include "capture/obs_message.hpp"
#include "capture/semver.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include <fmt/format.h>

namespace asio = boost::asio;

namespace cq {
namespace {

using test::run_on;

// The expected strings are fixed vectors; the empty-password call checks that an empty secret
// still goes through the whole computation rather than being special-cased.
TEST(ObsAuth, MatchesTheProtocolsWorkedExampleAndOtherVectors) {
    EXPECT_EQ(obs_auth_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                              "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    EXPECT_EQ(obs_auth_string("", "salt", "challenge"),
              "5fmcrqR0I7snYOpUX/Ac22UdSA81TwCyHqCr6eFQyyI=");
    // Texts are taken as UTF-8 bytes.
    EXPECT_EQ(obs_auth_string("contraseña ñ", "s@lt", "ch"),
              "Y9T+wAF3P54wIwzD9/6uMXoIIDboVs1KCQKwtpAvhz8=");
    // Padding follows the byte count: one byte gives two characters and "==", two give three and
    // "=", three give four with no padding, and empty input gives empty output.
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
}

// The reader's view of one message text (the padding it may look at is added here).
std::optional<Json> read_obs_text(ObsMessageReader& reader, const std::string& text) {
    // Only the first text.size() bytes are in the view, so the reader sees the true length but may
    // read up to kObsMessagePadding NUL bytes beyond it; `padded` lives until read returns.
    std::string padded = text + std::string(kObsMessagePadding, '\0');
    return reader.read(std::string_view(padded.data(), text.size()));
}

// For example nested_arrays(3, "1") is "[[[1]]]" and nested_arrays(2) is "[[]]".
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `count` comma-separated copies of `make(i)`.
template <class Make>
std::string joined(std::size_t count, Make make) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // The first element gets no separator, so joined(3, f) is "f(0),f(1),f(2)" and a count of
        // 0 gives an empty string.
        out += (i == 0 ? "" : ",") + make(i);
    }
    return out;
}

std::string answer(const std::string& response_data) {
    // Wraps the data as a successful answer (op 7, result true) so it sits at d.responseData,
    // three levels below the message object.
    return R"({"op":7,"d":{"requestType":"R","requestId":"3","requestStatus":{"result":true,)"
           R"("code":100},"responseData":)" +
           response_data + "}}";
}

// Answers as OBS gives them for long lists: scenes, inputs and the items of a scene.
std::string scene_list(std::size_t n) {
    return answer(R"({"currentProgramSceneName":"Escena 0","currentPreviewSceneName":null,)"
                  R"("scenes":[)" +
                  joined(n,
                         [](std::size_t i) {
                             // Doubled braces are fmt's escape for literal braces; the single ones
                             // take the index.
                             return fmt::format(R"({{"sceneIndex":{},"sceneName":"Escena {}"}})", i,
                                                i);
                         }) +
                  "]}");
}

std::string input_list(std::size_t n) {
    return answer(R"({"inputs":[)" +
                  joined(n,
                         [](std::size_t i) {
                             return fmt::format(
                                 R"({{"inputKind":"ffmpeg_source","inputName":"Medio {}",)"
                                 R"("unversionedInputKind":"ffmpeg_source"}})",
                                 i);
                         }) +
                  "]}");
}

std::string scene_item_list(std::size_t n) {
    return answer(
        R"({"sceneItems":[)" +
        joined(n,
               [](std::size_t i) {
                   // The item id is i + 1 while the index and the name use i, so the last of 5,000
                   // items is named "Color 4999".
                   return fmt::format(
                       R"({{"inputKind":"color_source_v3","isGroup":null,"sceneItemBlendMode":)"
                       R"("OBS_BLEND_NORMAL","sceneItemEnabled":true,"sceneItemId":{},)"
                       R"("sceneItemIndex":{},"sceneItemLocked":false,"sceneItemTransform":{{)"
                       R"("alignment":5,"boundsAlignment":0,"boundsHeight":0.0,"boundsType":)"
                       R"("OBS_BOUNDS_NONE","boundsWidth":0.0,"cropBottom":0,"cropLeft":0,)"
                       R"("cropRight":0,"cropTop":0,"height":1080.0,"positionX":0.0,)"
                       R"("positionY":0.0,"rotation":0.0,"scaleX":1.0,"scaleY":1.0,)"
                       R"("sourceHeight":1080.0,"sourceWidth":1920.0,"width":1920.0}},)"
                       R"("sourceName":"Color {}","sourceType":"OBS_SOURCE_TYPE_INPUT"}})",
                       i + 1, i, i);
               }) +
        "]}");
}

TEST(ObsMessageReader, DepthAndSizeBounds) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    std::string empty_objects = "[";
    // 60 << 20 is 62,914,560 bytes; each pass adds 16 empty objects (48 bytes) until the text
    // reaches that size.
    while (empty_objects.size() < (std::size_t{60} << 20)) {
        empty_objects += "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},";
    }
    empty_objects += "{}]";
    std::string numbers = "[";
    while (numbers.size() < (std::size_t{4} << 20)) {
        numbers += "1,2,3,4,5,6,7,8,9,";
    }
    numbers += "0]";
    // 15 MiB arrays: the parser's index, the value and what releasing it takes would pass the
    // bound.
    auto fifteen_mib_of = [](const std::string& element) {
        std::string text = "[";
        while (text.size() < (std::size_t{15} << 20)) {
            text += element;
            text += ',';
        }
        return text + element + "]";
    };
    // Depth counts the message object as level 1: "{\"d\":" plus 63 arrays is 64 levels, and 62
    // arrays around {"k":"v"} is also 64, since the innermost object counts whether empty or not.
    // One more array in either shape gives 65, which is refused.
    const Case cases[] = {
        // The message's object is the first level.
        {"64 levels", "{\"d\":" + nested_arrays(63) + "}", true},
        {"64 levels, the innermost holding a number", "{\"d\":" + nested_arrays(63, "1") + "}",
         true},
        {"64 levels, the innermost a non-empty object",
         "{\"d\":" + nested_arrays(62, R"({"k":"v"})") + "}", true},
        {"65 levels", "{\"d\":" + nested_arrays(64) + "}", false},
        {"65 levels, the innermost a non-empty object",
         "{\"d\":" + nested_arrays(63, R"({"k":"v"})") + "}", false},
        {"100,000 levels of arrays", "{\"d\":" + nested_arrays(100'000) + "}", false},
        {"100,000 levels of objects",
         [] {
             // Builds 100,000 nested objects, each opened as {"a": and all closed by 100,000
             // braces after the innermost 1.
             std::string t;
             for (int i = 0; i < 100'000; ++i)
                 t += "{\"a\":";
             t += "1";
             t += std::string(100'000, '}');
             return t;
         }(),
         false},
        {"60 MiB of empty objects", "{\"op\":5,\"d\":{\"eventData\":" + empty_objects + "}}",
         false},
        {"5,000 scenes", scene_list(5'000), true},
        {"5,000 inputs", input_list(5'000), true},
        {"5,000 scene items", scene_item_list(5'000), true},
        {"a 4 MiB array of numbers", answer(numbers), true},
        {"a number of 2^70", answer(R"({"n":1180591620717411303424})"), true},
        {"a 4 MiB text", "{\"d\":\"" + std::string(4u << 20, 'A') + "\"}", true},
        {"15 MiB of empty objects", answer(fifteen_mib_of("{}")), false},
        {"15 MiB of zeros", answer(fifteen_mib_of("0")), false},
        {"a 15 MiB text", "{\"d\":\"" + std::string(15u << 20, 'A') + "\"}", true},
        {"not an object", "[1,2]", false},
        {"malformed", "{\"op\":5,}", false},
        {"two values", "{} {}", false},
        {"invalid UTF-8", "{\"d\":\"\xff\"}", false},
    };
    // One reader serves every case, so last_read_bytes reflects each read in turn, and the memory
    // bound is checked for refused texts as well as accepted ones.
    ObsMessageReader reader;
    for (const auto& c : cases) {
        EXPECT_EQ(read_obs_text(reader, c.text).has_value(), c.readable) << c.what;
        EXPECT_LE(reader.last_read_bytes(), kObsMessageMemoryBound) << c.what;
    }
    // The reader goes on after refusals, and the long lists come whole.
    auto big = read_obs_text(reader, "{\"d\":\"" + std::string(4u << 20, 'A') + "\"}");
    ASSERT_TRUE(big);
    // 4u << 20 is 4,194,304 characters, all of which must come back in the string.
    EXPECT_EQ((*big)["d"].get_ref<const std::string&>().size(), std::size_t{4} << 20);
    auto items = read_obs_text(reader, scene_item_list(5'000));
    ASSERT_TRUE(items);
    const Json& list = (*items)["d"]["responseData"]["sceneItems"];
    ASSERT_EQ(list.size(), 5'000u);
    EXPECT_EQ(list[4'999]["sceneItemTransform"]["sourceWidth"], 1920.0);
    EXPECT_EQ(list[4'999]["sourceName"], "Color 4999");
}

// Messages over the indexed size are read as a stream, by the same rules.
TEST(ObsMessageReader, LargeMessagesFollowTheSameRules) {
    // A filler of exactly kObsIndexedMessageMax bytes makes every case below longer than that
    // size, so each takes the stream path.
    const std::string filler(kObsIndexedMessageMax, 'x');
    auto with_filler = [&](const std::string& rest) {
        return R"({"filler":")" + filler + R"(",)" + rest + "}";
    };
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    // The NUL case uses the length-taking string constructor so the embedded zero byte is kept;
    // the byte-order-mark case puts the UTF-8 BOM before the opening brace.
    const Case cases[] = {
        {"plain members", with_filler(R"("d":{"n":1,"dup":1,"dup":[2]})"), true},
        {"64 levels", with_filler("\"d\":" + nested_arrays(63, "1")), true},
        {"65 levels", with_filler("\"d\":" + nested_arrays(64)), false},
        {"a NUL byte", with_filler(std::string("\"d\":1\0", 6)), false},
        {"a byte-order mark", "\xEF\xBB\xBF" + with_filler("\"d\":1"), false},
        {"malformed", with_filler("\"d\":"), false},
    };
    ObsMessageReader reader;
    for (const auto& c : cases) {
        EXPECT_EQ(read_obs_text(reader, c.text).has_value(), c.readable) << c.what;
    }
    auto msg = read_obs_text(reader, cases[0].text);
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["filler"].get_ref<const std::string&>().size(), filler.size());
    // With a repeated key the later value wins but keeps the first one's place, after "n".
    EXPECT_EQ((*msg)["d"].dump(), R"({"n":1,"dup":[2]})");
    EXPECT_TRUE((*msg)["d"]["n"].is_number_unsigned());
}

TEST(ObsMessageReader, ValuesReadAsATextParseGivesThem) {
    ObsMessageReader reader;
    const std::string text =
        R"({"op":7,"d":{"n":1,"neg":-2,"f":1.5,"big":18446744073709551615,"t":true,)"
        R"("nul":null,"s":"a\u00f1\"","arr":[1,[2,{"k":[]}],{}],"dup":1,"dup":2}})";
    auto msg = read_obs_text(reader, text);
    ASSERT_TRUE(msg);
    // The reader's result must equal a plain text parse, including number kinds and duplicate
    // handling.
    EXPECT_EQ(*msg, Json::parse(text));
    const Json& d = (*msg)["d"];
    EXPECT_TRUE(d["n"].is_number_unsigned());
    EXPECT_TRUE(d["neg"].is_number_integer() && !d["neg"].is_number_unsigned());
    EXPECT_TRUE(d["f"].is_number_float());
    EXPECT_EQ(d["dup"], 2);
    EXPECT_EQ(d["s"], "a\u00f1\"");
    // Integers beyond 64 bits become floating-point numbers, as a text parse reads them.
    auto big = read_obs_text(reader, R"({"d":{"n":1180591620717411303424,"k":2}})");
    ASSERT_TRUE(big);
    EXPECT_TRUE((*big)["d"]["n"].is_number_float());
    EXPECT_EQ((*big)["d"]["n"].get<double>(), 1180591620717411303424.0);
    EXPECT_TRUE((*big)["d"]["k"].is_number_unsigned());
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items())
        keys.push_back(k);
    // "n" comes before "arr", which sorts first alphabetically, so members keep the order they had
    // in the text.
    EXPECT_EQ(keys.front(), "n");
}

TEST(ParsePort, Table) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t expected;
    };
    // Only plain ASCII digits with at most one leading '+' and any leading zeros are taken, up to
    // 65535; "0" and "+0" give 0, while "-0", signs alone, spaces, other digit scripts and
    // overflowing values give the fallback.
    const Case cases[] = {
        {std::nullopt, 4455},
        {"", 4455},
        {"+", 4455},
        {"-", 4455},
        {"4455", 4455},
        {"+4455", 4455},
        {"004455", 4455},
        {"65535", 65535},
        {"65536", 4455},
        {"-1", 4455},
        {"++1", 4455},
        {"44a5", 4455},
        {" 4455", 4455},
        {"4455 ", 4455},
        {"0", 0},
        {"+0", 0},
        {"-0", 4455},
        {"99999999999999999999", 4455},
        {"٤٤٥٥", 4455},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port(c.value, 4455), c.expected) << (c.value ? *c.value : "<none>");
    }
    // The fallback is the second argument, not a fixed port.
    EXPECT_EQ(parse_port(std::nullopt, 4460), 4460);
    EXPECT_EQ(parse_port("x", 1), 1);
}

TEST(ExternalObsConfigured, AnyOfTheThreeVariablesEvenEmpty) {
    for (const char* v : {"OBS_WS_HOST", "OBS_WS_PORT", "OBS_WS_PASSWORD"}) {
        // All three variables are cleared first so values from the shell or earlier tests cannot
        // make the first check true.
        unsetenv(v);
    }
    EXPECT_FALSE(external_obs_configured());
    // A variable set to an empty string already counts as configuration.
    setenv("OBS_WS_PASSWORD", "", 1);
    EXPECT_TRUE(external_obs_configured());
    unsetenv("OBS_WS_PASSWORD");
    setenv("OBS_WS_HOST", "\xff\xfe", 1);  // not valid UTF-8 still counts
    EXPECT_TRUE(external_obs_configured());
    unsetenv("OBS_WS_HOST");
    setenv("OBS_WS_PORT", "abc", 1);
    EXPECT_TRUE(external_obs_configured());
    unsetenv("OBS_WS_PORT");
    EXPECT_FALSE(external_obs_configured());
}

TEST(SemVer, ParsesOnlyStrictSemanticVersions) {
    auto v = SemVer::parse("31.0.0-beta1+build.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 31u);
    EXPECT_EQ(v->pre, "beta1");
    EXPECT_EQ(v->build, "build.7");
    EXPECT_EQ(v->to_string(), "31.0.0-beta1+build.7");
    // Refused are missing or extra parts, leading zeros in numeric parts and numeric pre-release
    // identifiers, prefixes and spaces, empty pre-release or build parts, empty identifiers,
    // characters outside letters, digits and hyphens, and signs.
    for (const char* bad :
         {"", "30", "30.0", "30.0.0.1", "030.0.0", "30.01.0", "v30.0.0", " 30.0.0", "30.0.0 ",
          "30.0.0-", "30.0.0+", "30.0.0-a..b", "30.0.0-01", "30.0.0-a_b", "-1.0.0", "30.0.x"}) {
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
    // "0a" is alphanumeric, so its leading zero is allowed, and build identifiers such as "001"
    // are exempt from the leading-zero rule.
    EXPECT_TRUE(SemVer::parse("30.0.0-0a.1"));
    EXPECT_TRUE(SemVer::parse("30.0.0+001"));
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
    // A pre-release ranks below its release; numeric identifiers compare as numbers (beta.2 <
    // beta.11) and below alphanumeric ones (alpha.1 < alpha.beta); a shorter identifier list that
    // is a prefix ranks lower (alpha < alpha.1); 10.0.0 is above 2.0.0 numerically.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "10.0.0"};
    // Each adjacent pair is checked in both directions, which covers the whole ordering.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = *SemVer::parse(ordered[i]);
        auto b = *SemVer::parse(ordered[i + 1]);
        EXPECT_LT(compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare(b, a), 0);
    }
    // Build metadata plays no part in precedence.
    EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
}

TEST(VersionRequirement, ProductRequirementsMatrix) {
    auto obs = VersionRequirement::at_least(30);
    auto ws = VersionRequirement::caret(5);
    EXPECT_EQ(obs.text, ">=30");
    EXPECT_EQ(ws.text, "^5");
    struct Case {
        const VersionRequirement* req;
        const char* version;
        bool ok;
    };
    // ">=30" refuses 31.0.0-beta1 although 31 exceeds 30, so pre-releases fail it; "^5" takes any
    // 5.x.y release but neither 6.0.0, 4.9.1 nor a 5.x pre-release; build metadata is accepted.
    const Case cases[] = {
        {&obs, "29.1.3", false}, {&obs, "31.0.0-beta1", false}, {&obs, "30.0.0", true},
        {&obs, "32.2.1", true},  {&obs, "30.0.0+build", true},  {&obs, "29.0.2", false},
        {&ws, "5.0.0", true},    {&ws, "5.5.4", true},          {&ws, "4.9.1", false},
        {&ws, "6.0.0", false},   {&ws, "5.6.0-rc1", false},     {&ws, "5.99.99", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.req->matches(*SemVer::parse(c.version)), c.ok)
            << c.req->text << " " << c.version;
    }
}

// text() gives the client's own English wording; obs_error_text gives the Spanish line shown to
// the user, which every kind from SerializeFailed on shares.
TEST(ObsError, TextsOfEveryKind) {
    using K = ObsErrorKind;
    struct Case {
        ObsError e;
        const char* own;
        const char* user;
    };
    // Builds a version-rejection error, filling the found version and the requirement it missed.
    auto with_versions = [](K k, std::string v, std::string r) {
        auto e = ObsError::make(k);
        e.version = std::move(v);
        e.requirement = std::move(r);
        return e;
    };
    auto rpc = ObsError::make(K::RpcVersionRejected);
    rpc.requested_rpc = 1;
    rpc.reported_rpc = 2;
    const char* unexpected = "OBS devolvió un error inesperado";
    // request_failed turns known codes into names in the text and prints an unknown one, such as
    // 999, as its number.
    const Case cases[] = {
        {ObsError::make(K::ConnectFailed, "refused"),
         "failed to connect to the obs-websocket plugin", "no se pudo establecer conexión con OBS"},
        {ObsError::make(K::ConnectTimedOut),
         "timeout happened before the connection could be established",
         "OBS no respondió a tiempo"},
        {ObsError::make(K::HandshakeFailed), "failed to execute the handshake with obs-websocket",
         "OBS rechazó la conexión (contraseña o versión incorrecta)"},
        {ObsError::make(K::NotConnected), "currently not connected to obs-websocket",
         "se perdió la conexión con OBS"},
        {ObsError::make(K::SerializeFailed), "failed to serialize message", unexpected},
        {ObsError::make(K::SendFailed), "failed to send message to the obs-websocket plugin",
         unexpected},
        {ObsError::make(K::AnswerLost), "send side is closed", unexpected},
        {ObsError::make(K::AnswerUnreadable), "the response message could not be deserialized",
         unexpected},
        {ObsError::request_failed(500, std::nullopt), "API error: OutputRunning", unexpected},
        {ObsError::request_failed(605, "no"), "API error: InvalidInputKind", unexpected},
        {ObsError::request_failed(999, std::nullopt), "API error: 999", unexpected},
        {with_versions(K::ObsVersionRejected, "29.1.3", ">=30"),
         "obs studio version 29.1.3 doesn't match required >=30", unexpected},
        {with_versions(K::WebSocketVersionRejected, "6.0.0", "^5"),
         "obs-websocket version 6.0.0 doesn't match required ^5", unexpected},
        {rpc, "RPC version 1 requested, but server negotiated version 2", unexpected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.text(), c.own);
        EXPECT_EQ(obs_error_text(c.e), c.user) << c.own;
    }
}

// --- event broadcaster ---

void publish(ObsEventBroadcaster& b, int i) {
    // Every event has type "E" and data {"i": i}, so drain can recover the order.
    b.publish("E", Json{{"i", i}});
}

// Collects the "i" of each event until next() yields nothing, which happens once the broadcaster
// is closed and the stream is empty, or the stream has ended.
asio::awaitable<std::vector<int>> drain(ObsEventStream& s) {
    std::vector<int> got;
    while (auto e = co_await s.next()) {
        got.push_back(e->event_data()["i"].get<int>());
    }
    co_return got;
}

TEST(ObsEventBroadcaster, EachStreamGetsLaterEventsInOrderThenEndsAfterClose) {
    Runtime rt(2);
    ObsEventBroadcaster b;
    auto first = b.subscribe(rt.executor());
    ASSERT_TRUE(first);
    publish(b, 1);
    auto second = b.subscribe(rt.executor());
    ASSERT_TRUE(second);
    publish(b, 2);
    publish(b, 3);
    b.close();
    // Close comes before any read, yet each stream still yields what it buffered, and `second`
    // misses event 1, published before it subscribed.
    EXPECT_EQ(run_on(rt, drain(*first)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(run_on(rt, drain(*second)), (std::vector<int>{2, 3}));
    // After close, subscribe returns nothing.
    EXPECT_FALSE(b.subscribe(rt.executor()));
}

TEST(ObsEventBroadcaster, WaitingReaderWakesForEventsFromAnotherThread) {
    Runtime rt(2);
    ObsEventBroadcaster b;
    auto s = b.subscribe(rt.executor());
    // The reader runs on the runtime while this thread publishes, so it may be waiting in next()
    // when events arrive.
    auto fut = asio::co_spawn(rt.executor(), drain(*s), asio::use_future);
    for (int i = 0; i < 500; ++i) {
        publish(b, i);
        if (i % 50 == 49) {
            // Yields every 50 events to give the reader a chance to keep up.
            std::this_thread::yield();
        }
    }
    b.close();
    auto got = fut.get();
    // A fast reader may be cut off by the lag limit only when more than 100 are unread; the
    // events it does get are in order and without gaps.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], static_cast<int>(i));
    }
}

TEST(ObsEventBroadcaster, StreamMoreThanAHundredBehindEndsForGoodOthersGoOn) {
    Runtime rt(2);
    ObsEventBroadcaster b;
    auto slow = b.subscribe(rt.executor());
    auto exact = b.subscribe(rt.executor());
    for (int i = 0; i < 100; ++i) {
        publish(b, i);
    }
    // `exact` reads one and stays at most 100 behind; `slow` falls 101 behind and ends.
    auto one = run_on(rt, exact->next());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->event_data()["i"], 0);
    publish(b, 100);
    auto two = run_on(rt, exact->next());
    ASSERT_TRUE(two);
    EXPECT_EQ(two->event_data()["i"], 1);
    publish(b, 101);  // does not revive `slow`
    b.close();
    // `slow` stays ended even though event 101 arrived after it was cut off.
    EXPECT_FALSE(run_on(rt, slow->next()));
    auto rest = run_on(rt, drain(*exact));
    // `exact` read 0 and 1, so it still holds 2 through 101: 100 events.
    ASSERT_EQ(rest.size(), 100u);
    EXPECT_EQ(rest.front(), 2);
    EXPECT_EQ(rest.back(), 101);
}

// A stream that keeps the first events lets later ones pass once it is full, and never ends for
// it: what it holds is read as usual.
TEST(ObsEventBroadcaster, StreamKeepingTheFirstEventsLetsLaterOnesPass) {
    Runtime rt(2);
    ObsEventBroadcaster b;
    // The stream holds the first 100 events, 0 through 99, and drops 100 through 149 instead of
    // ending.
    auto first = b.subscribe(rt.executor(), {}, StreamOverflow::KeepsFirst);
    ASSERT_TRUE(first);
    for (int i = 0; i < 150; ++i) {
        publish(b, i);
    }
    auto one = run_on(rt, first->next());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->event_data()["i"], 0);
    // Reading 0 freed one place, which 150 takes; 151 finds the stream full again and is dropped.
    publish(b, 150);  // room for one again
    publish(b, 151);
    b.close();
    auto rest = run_on(rt, drain(*first));
    // What remains is 1 through 99 and then 150: 100 events, with 99 at index 98.
    ASSERT_EQ(rest.size(), 100u);
    EXPECT_EQ(rest.front(), 1);
    EXPECT_EQ(rest.at(98), 99);
    EXPECT_EQ(rest.back(), 150);
}

}  // namespace
}  // namespace cq
