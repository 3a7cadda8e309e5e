#include "backend/backend_commands.hpp"
#include "backend/backend_calls.hpp"
#include "fakes/fake_backend.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeBackend;
using test::FakeReply;
using Result = std::expected<Json, std::string>;
using Command = std::function<asio::awaitable<Result>(AppState&)>;

class BackendCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVANTIQUELL_API_URL", fake.base_url().c_str(), 1);
        state = std::make_unique<AppState>(rt, Session{"tok-1", "refresh-1"});
    }
    void TearDown() override { unsetenv("CORVANTIQUELL_API_URL"); }

    Result run(const Command& cmd) {
        return asio::co_spawn(rt.executor(), cmd(*state), asio::use_future).get();
    }
    template <class T>
    T run_call(asio::awaitable<T> aw) {
        return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
    }
    BackendCall call(http::Timeouts t = kBackendTimeouts) {
        return BackendCall{rt.http(), rt.blocking_pool(), fake.base_url(), "tok-1", t};
    }

    Runtime rt{2};
    FakeBackend fake;
    std::unique_ptr<AppState> state;
};

struct Named {
    const char* name;
    Command cmd;
};

std::vector<Named> all_commands() {
    return {
        {"list_history", [](AppState& s) { return list_history(s, "c", 5); }},
        {"get_analysis_detail", [](AppState& s) { return get_analysis_detail(s, "a1"); }},
        {"get_profile", [](AppState& s) { return get_profile(s); }},
        {"update_password", [](AppState& s) { return update_password(s, "secret123"); }},
        {"get_share_status", [](AppState& s) { return get_share_status(s, "a1"); }},
        {"create_share_link", [](AppState& s) { return create_share_link(s, "a1"); }},
        {"revoke_share_link", [](AppState& s) { return revoke_share_link(s, "a1"); }},
        {"start_checkout", [](AppState& s) { return start_checkout(s); }},
        {"get_dashboard_stats", [](AppState& s) { return get_dashboard_stats(s, "7d"); }},
    };
}

TEST_F(BackendCommands, SignedOutFailsWithoutSendingAnything) {
    state->auth_session.lock_blocking()->reset();
    for (const auto& c : all_commands()) {
        auto r = run(c.cmd);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), "UNAUTHENTICATED: no hay sesión de usuario") << c.name;
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(BackendCommands, RequestShapes) {
    struct Case {
        Command cmd;
        std::string request_line;
        std::string body;
        std::optional<std::string> content_type;
    };
    const Case cases[] = {
        {[](AppState& s) { return list_history(s, std::nullopt, std::nullopt); },
         "GET /api/analyses/history HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return list_history(s, std::nullopt, 20); },
         "GET /api/analyses/history?limit=20 HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return list_history(s, "a b+/=~", 0); },
         "GET /api/analyses/history?cursor=a+b%2B%2F%3D%7E&limit=0 HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return list_history(s, "", std::nullopt); },
         "GET /api/analyses/history?cursor= HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return get_analysis_detail(s, "x y/z?#%"); },
         "GET /api/analyses/x%20y%2Fz%3F%23%25 HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return get_profile(s); }, "GET /api/profile HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return update_password(s, "a\"b\\c ñ"); }, "PATCH /api/profile HTTP/1.1",
         R"({"password":"a\"b\\c ñ"})", "application/json"},
        {[](AppState& s) { return update_password(s, ""); }, "PATCH /api/profile HTTP/1.1",
         R"({"password":""})", "application/json"},
        {[](AppState& s) { return get_share_status(s, "id-1"); },
         "GET /api/analyses/id-1/share HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return revoke_share_link(s, "id/1"); },
         "DELETE /api/analyses/id%2F1/share HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return start_checkout(s); }, "POST /api/stripe/checkout HTTP/1.1", "",
         std::nullopt},
        {[](AppState& s) { return get_dashboard_stats(s, "7d"); },
         "GET /api/analyses/dashboard-summary?range=7d HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return get_dashboard_stats(s, "a &"); },
         "GET /api/analyses/dashboard-summary?range=a+%26 HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return get_dashboard_stats(s, ""); },
         "GET /api/analyses/dashboard-summary?range= HTTP/1.1", "", std::nullopt},
        {[](AppState& s) { return get_dashboard_stats(s, std::nullopt); },
         "GET /api/analyses/dashboard-summary HTTP/1.1", "", std::nullopt},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        run(c.cmd);  // every path answers 404 here; only the request matters
        ASSERT_TRUE(fake.wait_for_requests(++n));
        auto req = fake.requests().back();
        EXPECT_EQ(req.request_line, c.request_line);
        EXPECT_EQ(req.header("Authorization"), "Bearer tok-1") << c.request_line;
        EXPECT_EQ(req.header_count("Authorization"), 1u);
        EXPECT_EQ(req.body, c.body) << c.request_line;
        EXPECT_EQ(req.header("Content-Type"), c.content_type) << c.request_line;
        EXPECT_EQ(req.header_count("Expect"), 0u);
        EXPECT_EQ(req.header_count("Accept-Encoding"), 0u);
        EXPECT_FALSE(req.header("apikey").has_value());
    }
}

TEST_F(BackendCommands, BaseAddressIsReadAnewAndUsedAsGiven) {
    setenv("CORVANTIQUELL_API_URL", (fake.base_url() + "/").c_str(), 1);
    run([](AppState& s) { return get_profile(s); });
    ASSERT_TRUE(fake.wait_for_requests(1));
    EXPECT_EQ(fake.requests()[0].request_line, "GET //api/profile HTTP/1.1");
}

TEST_F(BackendCommands, BaseAddressAndPathAreReadAsOneUrl) {
    const std::string base = fake.base_url();
    const std::string port = std::to_string(fake.port());
    const std::string builder = "no se pudo contactar con el backend: builder error";
    auto sending = [&](const std::string& url) {
        return "no se pudo contactar con el backend: error sending request for url (" + url +
               "/api/profile)";
    };
    struct Case {
        std::string value;
        std::string outcome;    // the request line the fake sees, else the command's error
        std::string host = {};  // the Host header, when not 127.0.0.1
    };
    const Case cases[] = {
        {base, "GET /api/profile"},
        {base + " ", builder},
        {base + "/ ", "GET /%20/api/profile"},
        {" " + base, "GET /api/profile"},
        {"\x01\x1f\t" + base + "\r\n", "GET /api/profile"},
        {"http://127.0.0.1:" + port.substr(0, 1) + "\t" + port.substr(1), "GET /api/profile"},
        {"ht\ntp://127.0.0.1:" + port + "\r", "GET /api/profile"},
        {"http:\\\\127.0.0.1:" + port, "GET /api/profile"},
        {"http:127.0.0.1:" + port, "GET /api/profile"},
        {"HTTP:/127.0.0.1:" + port, "GET /api/profile"},
        {"http://0x7f.1:" + port, "GET /api/profile"},
        {"http://0177.0.0.01:" + port, "GET /api/profile"},
        {"http://2130706433:" + port, "GET /api/profile"},
        {"http://ＬＯＣＡＬＨＯＳＴ:" + port, "GET /api/profile", "localhost"},
        {"http://%6Cocalhost:" + port, "GET /api/profile", "localhost"},
        {base + "/a/./b/../../x", "GET /x/api/profile"},
        {base + "/%2e%2E/", "GET //api/profile"},
        {base + "/a b/ñ/{x}|", "GET /a%20b/%C3%B1/%7Bx%7D|/api/profile"},
        {base + "?q='1 2'#f", "GET /?q=%271%202%27"},
        {"http://corv-user:Pw-9f8e7d@127.0.0.1:" + port, "GET /api/profile"},
        {"http://127.0.0.1:" + port + " x", builder},
        {"http://127.0.0.256:" + port, builder},
        {"http://[::1:" + port, builder},
        {"http://a^b:" + port, builder},
        {"http://xn--zz.invalid:" + port, builder},
        {"http://corv-user@:" + port, builder},
        {"\tftp://127.0.0.1:" + port, builder},
        {" 127.0.0.1:" + port, builder},
        {" \t\r\n", builder},
        {"", builder},
        {"http://[0::1]:" + port, sending("http://[::1]:" + port)},
        {"http://corv-user:Pw-9f8e7d@[::1]:" + port, sending("http://[::1]:" + port)},
        {"http://ñ.invalid:" + port, sending("http://xn--ida.invalid:" + port)},
    };
    for (const auto& c : cases) {
        std::size_t before = fake.request_count();
        setenv("CORVANTIQUELL_API_URL", c.value.c_str(), 1);
        auto r = run([](AppState& s) { return get_profile(s); });
        ASSERT_FALSE(r.has_value()) << c.value;
        if (c.outcome.starts_with("GET ")) {
            EXPECT_EQ(r.error(), "fallo sin detalle (404 Not Found)") << c.value;
            ASSERT_EQ(fake.request_count(), before + 1) << c.value;
            const auto req = fake.requests().back();
            EXPECT_EQ(req.request_line, c.outcome + " HTTP/1.1") << c.value;
            EXPECT_EQ(req.header("Host"), (c.host.empty() ? "127.0.0.1" : c.host) + ":" + port)
                << c.value;
            EXPECT_EQ(req.header("Authorization"), "Bearer tok-1") << c.value;
        } else {
            EXPECT_EQ(r.error(), c.outcome) << c.value;
            EXPECT_EQ(fake.request_count(), before) << c.value;
        }
    }
}

TEST_F(BackendCommands, QueryPairsJoinTheQueryOfTheParsedAddress) {
    const std::string base = fake.base_url();
    const std::string port = std::to_string(fake.port());
    const std::string builder = "no se pudo contactar con el backend: builder error";
    auto sending = [](const std::string& url) {
        return "no se pudo contactar con el backend: error sending request for url (" + url + ")";
    };
    const Command with_pairs = [](AppState& s) { return list_history(s, "c d", 5); };
    const Command without_pairs = [](AppState& s) {
        return list_history(s, std::nullopt, std::nullopt);
    };
    struct Case {
        std::string value;
        const Command& cmd;
        std::string outcome;  // the request line the fake sees, else the command's error
    };
    const Case cases[] = {
        {base, with_pairs, "GET /api/analyses/history?cursor=c+d&limit=5"},
        {base + "/x?a=1", with_pairs, "GET /x?a=1/api/analyses/history&cursor=c+d&limit=5"},
        {base + "?", with_pairs, "GET /?/api/analyses/history&cursor=c+d&limit=5"},
        {base + "/x#frag", with_pairs, "GET /x?cursor=c+d&limit=5"},
        {base + "/x?a=1#frag", with_pairs, "GET /x?a=1&cursor=c+d&limit=5"},
        {base + "/x?#", with_pairs, "GET /x?cursor=c+d&limit=5"},
        {base + "/x?a=1", without_pairs, "GET /x?a=1/api/analyses/history"},
        {base + "/x#frag", without_pairs, "GET /x"},
        {base + "/x?#", without_pairs, "GET /x?"},
        {"http://xn--bcher-kva.ab--cd.invalid:" + port + "/x#f", with_pairs,
         sending("http://xn--bcher-kva.ab--cd.invalid:" + port +
                 "/x?cursor=c+d&limit=5#f/api/analyses/history")},
        {"http://AB--CD.xn--bcher-kva.invalid:" + port, with_pairs,
         sending("http://ab--cd.xn--bcher-kva.invalid:" + port +
                 "/api/analyses/history?cursor=c+d&limit=5")},
        {"http://bücher.ab--cd.invalid:" + port + "?a", with_pairs,
         sending("http://xn--bcher-kva.ab--cd.invalid:" + port +
                 "/?a/api/analyses/history&cursor=c+d&limit=5")},
        {"http://xn--zz.ab--cd.invalid:" + port, with_pairs, builder},
        {"http://bü--cher.invalid:" + port, with_pairs, builder},
    };
    for (const auto& c : cases) {
        std::size_t before = fake.request_count();
        setenv("CORVANTIQUELL_API_URL", c.value.c_str(), 1);
        auto r = run(c.cmd);
        ASSERT_FALSE(r.has_value()) << c.value;
        if (c.outcome.starts_with("GET ")) {
            EXPECT_EQ(r.error(), "fallo sin detalle (404 Not Found)") << c.value;
            ASSERT_EQ(fake.request_count(), before + 1) << c.value;
            EXPECT_EQ(fake.requests().back().request_line, c.outcome + " HTTP/1.1") << c.value;
        } else {
            EXPECT_EQ(r.error(), c.outcome) << c.value;
            EXPECT_EQ(fake.request_count(), before) << c.value;
        }
    }
}

TEST_F(BackendCommands, AnswersAreRewrittenWithTheirOwnKeys) {
    fake.route("GET", "/api/profile",
               FakeReply::json(200, R"({"used_today":1,"extra":[1,{}],"plan":"pro",)"
                                    R"("daily_limit":4294967295})"));
    fake.route("GET", "/api/analyses/history",
               FakeReply::json(200, R"({"items":[{"created_at":"2024-05-01T10:00:00Z",)"
                                    R"("id":"a","confidence":"Alta","x":1}],"more":true})"));
    fake.route("GET", "/api/analyses/a1",
               FakeReply::json(200, R"({"id":"a1","created_at":"t","map":"Bind",)"
                                    R"("analysis":{"what_happened":"w","implicit_decision":"i",)"
                                    R"("why_wrong":"y"},"coaching":{"micro_exercise":"m"}})"));
    fake.route("GET", "/api/analyses/a2",
               FakeReply::json(200, R"({"id":"a2","created_at":"t","analysis":null,)"
                                    R"("coaching":{"micro_exercise":""}})"));
    fake.route("GET", "/api/analyses/a3/share",
               FakeReply::json(200, R"({"shared":false,"other":"x"})"));
    fake.route("POST", "/api/stripe/checkout",
               FakeReply::json(200, R"({"url":"https://pay.example/c/1","id":"cs"})"));
    fake.route("GET", "/api/analyses/dashboard-summary",
               FakeReply::json(200, R"({"totalAnalyses":3,"activityLast7Days":[{"date":"d1",)"
                                    R"("count":2}],"blockDistribution":[{"count":3,)"
                                    R"("block":"information"}]})"));
    fake.route("PATCH", "/api/profile", FakeReply::json(204, ""));
    fake.route("DELETE", "/api/analyses/a3/share", FakeReply::json(200, "<html>not json"));

    struct Case {
        Command cmd;
        std::string answer;
    };
    const Case cases[] = {
        {[](AppState& s) { return get_profile(s); },
         R"({"email":null,"plan":"pro","daily_limit":4294967295,"used_today":1})"},
        {[](AppState& s) { return list_history(s, std::nullopt, std::nullopt); },
         R"({"items":[{"id":"a","created_at":"2024-05-01T10:00:00Z","game":null,"map":null,)"
         R"("primary_error":null,"confidence":"Alta"}],"next_cursor":null})"},
        {[](AppState& s) { return get_analysis_detail(s, "a1"); },
         R"({"id":"a1","created_at":"t","game":null,"map":"Bind","side":null,"agent":null,)"
         R"("primary_error":null,"confidence":null,"explanation":"w i y","exercise":"m"})"},
        {[](AppState& s) { return get_analysis_detail(s, "a2"); },
         R"({"id":"a2","created_at":"t","game":null,"map":null,"side":null,"agent":null,)"
         R"("primary_error":null,"confidence":null,"explanation":null,"exercise":""})"},
        {[](AppState& s) { return get_share_status(s, "a3"); }, R"({"shared":false,"url":null})"},
        {[](AppState& s) { return start_checkout(s); }, R"("https://pay.example/c/1")"},
        {[](AppState& s) { return get_dashboard_stats(s, std::nullopt); },
         R"({"total_analyses":3,"by_block":[{"block":"information","count":3}],)"
         R"("dominant_block":null,"trend":[{"date":"d1","count":2}]})"},
        {[](AppState& s) { return update_password(s, "x"); }, "null"},
        {[](AppState& s) { return revoke_share_link(s, "a3"); }, "null"},
    };
    for (const auto& c : cases) {
        auto r = run(c.cmd);
        ASSERT_TRUE(r.has_value()) << c.answer << " -> " << r.error();
        EXPECT_EQ(r->dump(), c.answer);
    }
}

TEST_F(BackendCommands, UnexpectedSuccessAnswers) {
    fake.route("GET", "/api/profile",
               FakeReply::json(200, R"({"plan":"free","daily_limit":-1,)"
                                    R"("used_today":0})"));
    fake.route("GET", "/api/analyses/history", FakeReply::json(204, ""));
    fake.route("GET", "/api/analyses/a1",
               FakeReply::json(200, R"({"id":"a1","created_at":"t","analysis":)"
                                    R"({"what_happened":"w","implicit_decision":"i"}})"));
    fake.route("GET", "/api/analyses/a1/share", FakeReply::json(200, R"({"url":"u"})"));
    fake.route("POST", "/api/stripe/checkout", FakeReply::json(299, R"({"url":null})"));
    fake.route("GET", "/api/analyses/dashboard-summary",
               FakeReply::json(200, R"({"totalAnalyses":1.5,"activityLast7Days":[],)"
                                    R"("blockDistribution":[]})"));
    struct Case {
        Command cmd;
        std::string error;
    };
    const Case cases[] = {
        {[](AppState& s) { return get_profile(s); },
         "respuesta de /api/profile inesperada: error decoding response body"},
        {[](AppState& s) { return list_history(s, std::nullopt, std::nullopt); },
         "respuesta de /api/analyses/history inesperada: error decoding response body"},
        {[](AppState& s) { return get_analysis_detail(s, "a1"); },
         "respuesta de /api/analyses/{id} inesperada: error decoding response body"},
        {[](AppState& s) { return get_share_status(s, "a1"); },
         "respuesta de /api/analyses/{id}/share inesperada: error decoding response body"},
        {[](AppState& s) { return start_checkout(s); },
         "respuesta de /api/stripe/checkout inesperada: error decoding response body"},
        {[](AppState& s) { return get_dashboard_stats(s, "30d"); },
         "respuesta de /api/analyses/dashboard-summary inesperada: error decoding response "
         "body"},
    };
    for (const auto& c : cases) {
        auto r = run(c.cmd);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(BackendCommands, FailedAnswersBecomeTheBackendsText) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {429, R"({"error":"demasiadas","code":"RATE_LIMITED"})", "RATE_LIMITED: demasiadas"},
        {400, R"({"error":"sin código","code":null})", "sin código"},
        {400, R"({"error":"","code":""})", ": "},
        {403, R"({"code":"FORBIDDEN"})", "fallo sin detalle (403 Forbidden)"},
        {404, "", "fallo sin detalle (404 Not Found)"},
        {502, "<html>Bad gateway</html>", "fallo sin detalle (502 Bad Gateway)"},
        {300, R"({"url":"x"})", "fallo sin detalle (300 Multiple Choices)"},
        {499, "", "fallo sin detalle (499 <unknown status code>)"},
        {401, R"({"error":"token","code":"UNAUTHORIZED"})", "UNAUTHORIZED: token"},
    };
    for (const auto& c : cases) {
        fake.clear_routes();
        FakeReply reply = FakeReply::json(c.status, c.body);
        reply.reason = "Whatever The Wire Says";
        fake.route("POST", "/api/stripe/checkout", reply);
        fake.route("PATCH", "/api/profile", reply);
        auto r = run([](AppState& s) { return start_checkout(s); });
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error(), c.error);
        auto p = run([](AppState& s) { return update_password(s, "pw"); });
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.error);
    }
    // The held session is left as it was.
    EXPECT_EQ(state->auth_session.lock_blocking()->value().access_token, "tok-1");
}

TEST_F(BackendCommands, CreateShareLinkPostsThenReadsTheStatus) {
    fake.route("POST", "/api/analyses/a1/share", FakeReply::json(201, R"({"token":"t"})"));
    fake.route("GET", "/api/analyses/a1/share",
               FakeReply::json(200, R"({"shared":false,"url":"https://s/x"})"));
    auto r = run([](AppState& s) { return create_share_link(s, "a1"); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), R"("https://s/x")");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].request_line, "POST /api/analyses/a1/share HTTP/1.1");
    EXPECT_EQ(reqs[0].header_count("Content-Type"), 0u);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].request_line, "GET /api/analyses/a1/share HTTP/1.1");
}

TEST_F(BackendCommands, CreateShareLinkFailures) {
    struct Case {
        FakeReply post;
        std::optional<FakeReply> get;
        std::size_t requests;
        std::string error;
    };
    const Case cases[] = {
        {FakeReply::json(200, ""), std::nullopt, 1,
         "respuesta de POST /api/analyses/{id}/share inesperada: error decoding response body"},
        {FakeReply::json(200, R"({"token":5})"), std::nullopt, 1,
         "respuesta de POST /api/analyses/{id}/share inesperada: error decoding response body"},
        {FakeReply::json(404, R"({"error":"no existe","code":"NOT_FOUND"})"), std::nullopt, 1,
         "NOT_FOUND: no existe"},
        {FakeReply::json(200, R"({"token":"t"})"),
         FakeReply::json(200, R"({"shared":true,"url":null})"), 2,
         "el enlace se creó pero el backend no devolvió su URL"},
        {FakeReply::json(200, R"({"token":"t"})"), FakeReply::json(500, ""), 2,
         "fallo sin detalle (500 Internal Server Error)"},
        {FakeReply::json(200, R"({"token":"t"})"), FakeReply::json(200, R"({"url":"u"})"), 2,
         "respuesta de /api/analyses/{id}/share inesperada: error decoding response body"},
    };
    for (const auto& c : cases) {
        FakeBackend f;
        setenv("CORVANTIQUELL_API_URL", f.base_url().c_str(), 1);
        f.route("POST", "/api/analyses/a%3F/share", c.post);
        if (c.get) {
            f.route("GET", "/api/analyses/a%3F/share", *c.get);
        }
        auto r = run([](AppState& s) { return create_share_link(s, "a?"); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(f.request_count(), c.requests) << c.error;
    }
}

TEST_F(BackendCommands, UnusableAnalysisIdsAreRefusedBeforeSending) {
    for (std::string id : {"", ".", ".."}) {
        for (Command cmd :
             std::vector<Command>{[id](AppState& s) { return get_analysis_detail(s, id); },
                                  [id](AppState& s) { return get_share_status(s, id); },
                                  [id](AppState& s) { return create_share_link(s, id); },
                                  [id](AppState& s) { return revoke_share_link(s, id); }}) {
            auto r = run(cmd);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "identificador de análisis no válido");
        }
    }
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(BackendCommands, TokenThatCannotBeAHeaderIsNotSent) {
    state->auth_session.lock_blocking()->emplace(Session{"bad\r\nX-Injected: 1", "r"});
    auto r = run([](AppState& s) { return get_profile(s); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no se pudo contactar con el backend: builder error");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(BackendCommands, TimeOutsAndBrokenConnections) {
    FakeReply stall_head;
    stall_head.mode = FakeReply::Mode::StallHead;
    FakeReply stall_body =
        FakeReply::json(200, R"({"plan":"free","daily_limit":1,"used_today":0})");
    stall_body.mode = FakeReply::Mode::StallBody;
    stall_body.partial_bytes = 5;
    FakeReply failed_stall = stall_body;
    failed_stall.status = 500;
    FakeReply drop;
    drop.mode = FakeReply::Mode::Drop;
    FakeReply partial = stall_body;
    partial.mode = FakeReply::Mode::PartialBody;

    const std::string sending =
        "no se pudo contactar con el backend: error sending request for url (" + fake.base_url() +
        "/api/profile)";
    struct Case {
        FakeReply reply;
        std::string error;
    };
    const Case cases[] = {
        {stall_head, sending},
        {drop, sending},
        {stall_body, "respuesta de /api/profile inesperada: request or response body error"},
        {partial, "respuesta de /api/profile inesperada: request or response body error"},
        {failed_stall, "fallo sin detalle (500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        fake.clear_routes();
        fake.route("GET", "/api/profile", c.reply);
        auto r = run_call(fetch_profile(call({400ms, 400ms})));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // A password change succeeds at the head even when its body never comes.
    FakeReply ok_stall = stall_body;
    fake.route("PATCH", "/api/profile", ok_stall);
    auto p = run_call(change_password(call({10s, 10s}), "pw"));
    EXPECT_TRUE(p.has_value());
}

}  // namespace
}  // namespace cq
