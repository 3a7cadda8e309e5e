/*
 * Tests the HTTP client and the URL helpers it uses: form encoding, appending query pairs to a
 * parsed URL, and path-segment escaping. Requests are performed against FakeBackend, a local
 * server that records each request it receives. It answers by method and path with a FakeReply
 * whose mode can stall the head, drop the connection, stall or cut the body, stream without end,
 * or delay. A failed transfer comes back as a Failure carrying a stage and a description. A
 * failure while reading the body instead leaves the status in place and puts the error into the
 * response's body field.
 */
#include "runtime/http_client.hpp"
#include "backend/url_encoding.hpp"
#include "fakes/fake_backend.hpp"
#include "runtime/url_parser.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace cq {
namespace {

using test::FakeBackend;
using test::FakeReply;

// A GET with both timeouts at 5 s. Tests then change method, body, headers, stream or timeouts on
// the returned value.
http::Request get(const std::string& url) {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.timeouts = {5s, 5s};
    return r;
}

// Letters, digits and *-._ pass unchanged, while a space becomes "+" and "~" is escaped. Non-ASCII
// text is escaped per UTF-8 byte, so "ñ" becomes %C3%B1. An empty value still gives "k=", and an
// empty list gives an empty string.
TEST(FormUrlencode, EncodesLikeAFormSerializer) {
    struct Case {
        std::string value;
        std::string encoded;
    };
    const Case cases[] = {
        {"abcXYZ019", "abcXYZ019"},           {"*-._", "*-._"}, {"a b", "a+b"}, {"~", "%7E"},
        {"+/=&?#%", "%2B%2F%3D%26%3F%23%25"}, {"ñ", "%C3%B1"},  {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::form_urlencode({{"k", c.value}}), "k=" + c.encoded) << c.value;
    }
    EXPECT_EQ(http::form_urlencode({}), "");
    EXPECT_EQ(http::form_urlencode({{"cursor", "a b"}, {"limit", "20"}}), "cursor=a+b&limit=20");
}

// Pairs go after any existing query, joined with "&". A trailing "&" is kept, giving "&&". A "?"
// is added only when there are pairs and none was present. The fragment stays last, even when it
// holds "?" or path-like text, and everything after "?" counts as query text.
TEST(FormUrlencode, PairsJoinTheParsedQueryNeverTheFragment) {
    struct Case {
        std::string text;
        QueryPairs pairs;
        std::string url;
    };
    const QueryPairs two = {{"cursor", "a b"}, {"limit", "5"}};
    const Case cases[] = {
        {"http://h/p", two, "http://h/p?cursor=a+b&limit=5"},
        {"http://h/p", {}, "http://h/p"},
        {"http://h/p?", two, "http://h/p?cursor=a+b&limit=5"},
        {"http://h/p?", {}, "http://h/p?"},
        {"http://h/p?a=1", two, "http://h/p?a=1&cursor=a+b&limit=5"},
        {"http://h/p?a=1&", two, "http://h/p?a=1&&cursor=a+b&limit=5"},
        {"http://h/p?a=1", {}, "http://h/p?a=1"},
        {"http://h/p?a=1/api/analyses/history", two,
         "http://h/p?a=1/api/analyses/history&cursor=a+b&limit=5"},
        {"http://h/p#frag/api/analyses/history", two,
         "http://h/p?cursor=a+b&limit=5#frag/api/analyses/history"},
        {"http://h/p?a=1#f?g", two, "http://h/p?a=1&cursor=a+b&limit=5#f?g"},
        {"http://h/p#", {{"k", ""}}, "http://h/p?k=#"},
        {"http://h/p?#", {{"k", "#"}}, "http://h/p?k=%23#"},
    };
    for (const auto& c : cases) {
        auto url = http::parse_web_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        http::append_query_pairs(*url, c.pairs);
        EXPECT_EQ(url->serialise(), c.url) << c.text;
    }
}

// Unlike form encoding, a space becomes %20, and "/", "?", "#", "\" and "%" are escaped so the
// value cannot split or end the path. analysis_id_segment also refuses "", "." and "..", which
// would name no segment or a relative one. "..." is accepted.
TEST(PathSegment, KeepsEveryByteInsideOneSegment) {
    EXPECT_EQ(encode_path_segment("abc-._~9"), "abc-._~9");
    EXPECT_EQ(encode_path_segment("a/b?c#d\\e%f g"), "a%2Fb%3Fc%23d%5Ce%25f%20g");
    EXPECT_EQ(analysis_id_segment("x/y").value(), "x%2Fy");
    EXPECT_EQ(analysis_id_segment("...").value(), "...");
    for (std::string bad : {"", ".", ".."}) {
        EXPECT_EQ(analysis_id_segment(bad).error(), "identificador de análisis no válido");
    }
}

// The request line keeps the query as given. The caller's header arrives unchanged, and the client
// adds no Content-Type, Accept-Encoding or Expect header of its own.
TEST(HttpClient, SendsGetWithHeadersAndReadsBody) {
    FakeBackend fake;
    fake.route("GET", "/api/profile", FakeReply::json(200, R"({"a":1})"));
    auto req = get(fake.base_url() + "/api/profile?x=1");
    req.headers.emplace_back("Authorization", "Bearer tok");
    auto res = test::perform_http(std::move(req));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.value(), R"({"a":1})");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_line, "GET /api/profile?x=1 HTTP/1.1");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(reqs[0].header_count("Accept-Encoding"), 0u);
    EXPECT_EQ(reqs[0].header_count("Expect"), 0u);
}

// A POST with no body goes out with an empty body and no Content-Type. A PATCH sends its one
// Content-Type and its JSON body, and a DELETE carries zero body bytes.
TEST(HttpClient, BodyShapesPerMethod) {
    FakeBackend fake;
    fake.route("POST", "/p", FakeReply::json(200, ""));
    fake.route("PATCH", "/p", FakeReply::json(200, ""));
    fake.route("DELETE", "/p", FakeReply::json(200, ""));

    auto post = get(fake.base_url() + "/p");
    post.method = "POST";
    ASSERT_TRUE(test::perform_http(std::move(post)).has_value());

    auto patch = get(fake.base_url() + "/p");
    patch.method = "PATCH";
    patch.body = R"({"password":"x"})";
    patch.headers.emplace_back("Content-Type", "application/json");
    ASSERT_TRUE(test::perform_http(std::move(patch)).has_value());

    auto del = get(fake.base_url() + "/p");
    del.method = "DELETE";
    ASSERT_TRUE(test::perform_http(std::move(del)).has_value());

    // A body over 1 MB must not wait for "100 Continue".
    auto big = get(fake.base_url() + "/p");
    big.method = "POST";
    // 3 << 20 bytes, which is 3 MiB, checked below to arrive whole with no Expect header.
    big.body = std::string(3 << 20, 'x');
    big.headers.emplace_back("Content-Type", "application/json");
    ASSERT_TRUE(test::perform_http(std::move(big)).has_value());

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].request_line, "POST /p HTTP/1.1");
    EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].request_line, "PATCH /p HTTP/1.1");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].header_count("Content-Type"), 1u);
    EXPECT_EQ(reqs[1].body, R"({"password":"x"})");
    EXPECT_EQ(reqs[2].request_line, "DELETE /p HTTP/1.1");
    EXPECT_EQ(reqs[2].body_size, 0u);
    EXPECT_EQ(reqs[3].body_size, 3u << 20);
    EXPECT_EQ(reqs[3].header_count("Expect"), 0u);
}

// A BodySource gives the total size up front plus a reader filling at most n bytes per call. Here
// the reader hands back at most 777 bytes each time and moves pos on, so the 200000 bytes take
// many calls. The client must announce Content-Length rather than send chunks.
TEST(HttpClient, StreamedBodyAnnouncesItsLength) {
    FakeBackend fake;
    fake.route("POST", "/up", FakeReply::json(200, "{}"));
    auto req = get(fake.base_url() + "/up");
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "text/plain");
    std::string data(200000, 'q');
    std::size_t pos = 0;
    req.stream = http::BodySource{data.size(), [&](char* buf, std::size_t n) {
                                      n = std::min<std::size_t>(n, 777);
                                      std::copy_n(data.data() + pos, n, buf);
                                      pos += n;
                                      return std::expected<std::size_t, std::string>(n);
                                  }};
    ASSERT_TRUE(test::perform_http(std::move(req)).has_value());
    auto r = fake.requests().at(0);
    EXPECT_EQ(r.header("Content-Length"), "200000");
    EXPECT_EQ(r.header_count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r.body, data);
}

// The reader yields up to 100 bytes on its first three calls and an error on the fourth. The
// transfer stops there with Stage::Source and the reader's own text, well before the announced
// 1,000,000 bytes.
TEST(HttpClient, SourceFailureEndsTheTransferWithItsText) {
    FakeBackend fake;
    fake.route("POST", "/up", FakeReply::json(200, "{}"));
    auto req = get(fake.base_url() + "/up");
    req.method = "POST";
    int calls = 0;
    req.stream = http::BodySource{
        1000000, [&](char*, std::size_t n) {
            if (++calls > 3) {
                return std::expected<std::size_t, std::string>(std::unexpected("read broke"));
            }
            return std::expected<std::size_t, std::string>(std::min<std::size_t>(n, 100));
        }};
    auto res = test::perform_http(std::move(req));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().stage, http::Failure::Stage::Source);
    EXPECT_EQ(res.error().description, "read broke");
}

// Header values holding CR/LF, NUL or DEL fail at the Send stage as "builder error". The same
// error comes from unusable URLs: empty text, non-URLs, schemes other than http, a space, a port
// past 65535, or text over kMaxUrlTextBytes.
TEST(HttpClient, UnusableHeaderOrUrlIsABuilderErrorAndSendsNothing) {
    FakeBackend fake;
    for (std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"),
                            std::string("t\0k", 3), std::string("t\x7fk")}) {
        auto req = get(fake.base_url() + "/x");
        req.headers.emplace_back("Authorization", "Bearer " + bad);
        auto res = test::perform_http(std::move(req));
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().stage, http::Failure::Stage::Send);
        EXPECT_EQ(res.error().description, "builder error");
    }
    const std::vector<std::string> urls = {"",
                                           "not a url",
                                           "file:///etc/passwd",
                                           "ftp://127.0.0.1/x",
                                           fake.base_url() + " /x",
                                           "http://127.0.0.1:65536/x",
                                           std::string(http::kMaxUrlTextBytes + 1, 'h')};
    for (const auto& url : urls) {
        auto res = test::perform_http(get(url));
        ASSERT_FALSE(res.has_value()) << url;
        EXPECT_EQ(res.error().description, "builder error") << url;
    }
    // Query pairs count towards the same bound as the text.
    auto long_query = get(fake.base_url() + "/x");
    // Only 10 bytes under the bound, so the base URL and "?k=" push the full URL past it. The
    // request count of zero shows that none of the refused requests reached the server.
    long_query.query.emplace_back("k", std::string(http::kMaxUrlTextBytes - 10, 'v'));
    auto res = test::perform_http(std::move(long_query));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().description, "builder error");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClient, HostTheTransferLibraryRefusesCannotBeReached) {
    // Allowed in a host by the URL rules, refused by the transfer library.
    for (std::string url : {"http://a!b/x", "http://a=b:81/x", "http://u:p@a(b)/x?y#z"}) {
        auto res = test::perform_http(get(url));
        ASSERT_FALSE(res.has_value()) << url;
        EXPECT_EQ(res.error().stage, http::Failure::Stage::Send);
        // The error names the URL without its user and password, so "u:p@" from the third case
        // does not appear in the text.
        EXPECT_EQ(res.error().description,
                  "error sending request for url (" +
                      http::parse_web_url(url)->serialise_without_credentials() + ")");
    }
}

// While the head has not arrived, the request fails at the Send stage with the URL: a stalled
// head, a dropped connection, or a head delayed 5 s past 300 ms limits. Once the head is in, the
// result keeps status 200 even when the body then stalls or ends after 3 bytes. Only the body
// field carries the error.
TEST(HttpClient, FailureClassesDependOnWhetherTheHeadArrived) {
    FakeBackend fake;
    FakeReply stall_head;
    stall_head.mode = FakeReply::Mode::StallHead;
    fake.route("GET", "/stall-head", stall_head);
    FakeReply drop;
    drop.mode = FakeReply::Mode::Drop;
    fake.route("GET", "/drop", drop);
    FakeReply stall_body = FakeReply::json(200, R"({"items":[]})");
    stall_body.mode = FakeReply::Mode::StallBody;
    stall_body.partial_bytes = 3;
    fake.route("GET", "/stall-body", stall_body);
    FakeReply partial = stall_body;
    partial.mode = FakeReply::Mode::PartialBody;
    fake.route("GET", "/partial", partial);
    FakeReply late_head = FakeReply::json(200, "{}");
    late_head.delay = 5s;
    fake.route("GET", "/late", late_head);

    auto short_get = [&](const std::string& path) {
        auto r = get(fake.base_url() + path);
        r.timeouts = {300ms, 300ms};
        return test::perform_http(std::move(r));
    };
    for (std::string path : {"/stall-head", "/drop", "/late"}) {
        auto res = short_get(path);
        ASSERT_FALSE(res.has_value()) << path;
        EXPECT_EQ(res.error().stage, http::Failure::Stage::Send);
        EXPECT_EQ(res.error().description,
                  "error sending request for url (" + fake.base_url() + path + ")");
    }
    for (std::string path : {"/stall-body", "/partial"}) {
        auto res = short_get(path);
        ASSERT_TRUE(res.has_value()) << path;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.error(), "request or response body error") << path;
    }
}

// A body of exactly kMaxAnswerBody bytes is kept whole and nothing is logged. One byte more, or an
// endless stream, stops the reading at the bound. The body becomes an error, and a single stderr
// line names the URL and the 16 MiB limit.
TEST(HttpClient, AnswersPastTheBodyBoundEndThereAndSaySoInTheLog) {
    FakeBackend fake;
    FakeReply endless = FakeReply::json(200, std::string(64 << 10, 'a'));
    endless.mode = FakeReply::Mode::Endless;
    struct Case {
        const char* path;
        FakeReply reply;
        std::optional<std::size_t> kept;  // the body's size when it is kept whole
    };
    const Case cases[] = {
        {"/at-bound", FakeReply::json(200, std::string(http::kMaxAnswerBody, 'a')),
         http::kMaxAnswerBody},
        {"/past-bound", FakeReply::json(200, std::string(http::kMaxAnswerBody + 1, 'a')), {}},
        {"/endless", endless, {}},
    };
    for (const auto& c : cases) {
        fake.route("GET", c.path, c.reply);
        auto r = get(fake.base_url() + c.path);
        // Far beyond what the bound takes to reach: the time limit's end would say otherwise.
        r.timeouts = {600s, 600s};
        // Stderr is captured per case so each log can be compared exactly, including the empty
        // one.
        testing::internal::CaptureStderr();
        auto res = test::perform_http(std::move(r));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(res.has_value()) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        const std::string bound_line = "[http] la respuesta de " + fake.base_url() + c.path +
                                       " se deja de leer: su cuerpo pasa de 16 MiB\n";
        if (c.kept) {
            ASSERT_TRUE(res->body.has_value()) << c.path;
            EXPECT_EQ(res->body->size(), *c.kept) << c.path;
            EXPECT_EQ(log, "") << c.path;
        } else {
            EXPECT_EQ(res->body, std::unexpected(std::string("request or response body error")))
                << c.path;
            EXPECT_EQ(log, bound_line) << c.path;
        }
    }
}

TEST(HttpClient, RefusedConnectionFailsToSend) {
    // refused_port gives a port with no listener, so the connection is refused. The description
    // repeats the full URL.
    std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/api/profile";
    auto res = test::perform_http(get(url));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().description, "error sending request for url (" + url + ")");
}

// With read_success_body false, a 2xx result returns as soon as the head arrives. The body that
// stalls after 2 bytes is never waited on, and the 30 s check shows neither timeout was reached.
TEST(HttpClient, UnreadSuccessBodyCompletesAtTheHead) {
    FakeBackend fake;
    FakeReply ok = FakeReply::json(200, "not json at all");
    ok.mode = FakeReply::Mode::StallBody;
    ok.partial_bytes = 2;
    fake.route("DELETE", "/x", ok);
    FakeReply bad = FakeReply::json(404, R"({"error":"e"})");
    fake.route("PATCH", "/x", bad);

    auto del = get(fake.base_url() + "/x");
    del.method = "DELETE";
    del.read_success_body = false;
    del.timeouts = {60s, 10s};
    auto start = std::chrono::steady_clock::now();
    auto res = test::perform_http(std::move(del));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // A failed answer's body is still read.
    auto patch = get(fake.base_url() + "/x");
    patch.method = "PATCH";
    patch.read_success_body = false;
    auto res2 = test::perform_http(std::move(patch));
    ASSERT_TRUE(res2.has_value());
    EXPECT_EQ(res2->status, 404);
    EXPECT_EQ(res2->body.value(), R"({"error":"e"})");
}

// The doubled slash is sent as is and the space becomes %20. The fake has no route for this path,
// so it answers 404, which still counts as a completed request.
TEST(HttpClient, DoubledSlashAndBlankInUrlReachTheServer) {
    FakeBackend fake;
    auto res = test::perform_http(get(fake.base_url() + "//api/a b"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(fake.requests().at(0).request_line, "GET //api/a%20b HTTP/1.1");
}

}  // namespace
}  // namespace cq
