/*
 * Tests the command dispatcher and its argument reading. They cover exact name matching, the fixed
 * plan catalogue answer, status commands that read shared AppState, argument validation before a
 * body runs, the text for a throwing body, CommandTable registration rules, capture status writes
 * and clip report cloning. Each DispatcherTest owns a Runtime and an AppState built on it.
 * Commands go through Dispatcher::invoke, whose callback delivers the reply, and the call helper
 * turns that into a future with a bounded wait. One test holds a state lock to show which reply
 * waits and which comes at once.
 */
#include "app/dispatcher.hpp"
#include "app/core_commands.hpp"
#include "app/plan_catalogue.hpp"
#include "json/bounded_parse.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/capture_status_ops.hpp"
#include "state/command_args.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace cq {
namespace {

using namespace std::chrono_literals;

// The exact serialized bytes of the plan list, including multibyte UTF-8 escapes in the feature
// texts. pricing_plans_json().dump() must reproduce it byte for byte.
constexpr const char* kPlans =
    R"([{"id":"free","name":"Free","price_cents":0,"currency":"eur","features":)"
    "[\"2 an\xC3\xA1lisis por d\xC3\xAD"
    "a\",\"Diagn\xC3\xB3stico E01\xE2\x80\x93"
    "E50 con IA\",\"Historial personal completo\",\"Dashboard de estad\xC3\xADsticas\","
    "\"Regla cognitiva + micro-ejercicio\"]},"
    R"({"id":"pro","name":"Pro","price_cents":499,"currency":"eur","features":)"
    "[\"An\xC3\xA1lisis ilimitados\",\"Todo lo de Free\",\"An\xC3\xA1lisis de sesi\xC3\xB3n "
    "completa (3-5 clips)\",\"Export PDF del diagn\xC3\xB3stico\",\"Soporte prioritario\","
    "\"Acceso anticipado a nuevas funciones\"]}]";

// Called twice so that a second call must return the same bytes as the first.
TEST(PlanCatalogue, AnswerIsExactlyTheseBytesOnEveryCall) {
    EXPECT_EQ(pricing_plans_json().dump(), kPlans);
    EXPECT_EQ(pricing_plans_json().dump(), kPlans);
    auto plans = plan_catalogue();
    ASSERT_EQ(plans.size(), 2u);
    std::vector<size_t> lengths;
    for (const auto& p : plans) {
        for (const auto& f : p.features) {
            lengths.push_back(f.size());
        }
    }
    // Byte lengths of the eleven feature strings in order, five for the first plan and six for the
    // second. Multibyte characters count once per byte.
    EXPECT_EQ(lengths, (std::vector<size_t>{20, 29, 27, 26, 33, 20, 15, 41, 27, 19, 36}));
}

class DispatcherTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    // Built on rt, so the AppState created here is tied to this fixture's Runtime.
    std::shared_ptr<AppState> state = std::make_shared<AppState>(rt, std::nullopt);

    // Invokes and waits (bounded) for the one reply; nullopt when the name was refused.
    static std::optional<CommandResult> call(Dispatcher& d, std::string_view name,
                                             const Json& args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto fut = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The promise and counter are shared with the callback so they outlive this frame if the
        // reply arrives late. Only the first call sets the value, so an unexpected second reply
        // cannot throw from set_value.
        bool accepted = d.invoke(name, args, [promise, calls](CommandResult r) {
            if (calls->fetch_add(1) == 0) {
                promise->set_value(std::move(r));
            }
        });
        // A refused name must return false without ever running the callback.
        if (!accepted) {
            EXPECT_EQ(*calls, 0);
            return std::nullopt;
        }
        // A reply that is not ready within 30 s fails this expectation.
        EXPECT_EQ(fut.wait_for(30s), std::future_status::ready) << name;
        return fut.get();
    }
};

TEST_F(DispatcherTest, NamesMustMatchExactly) {
    Dispatcher d(state);
    // Differences in case, a trailing space, newline or underscore, an empty name and an unknown
    // name are all refused before any reply.
    for (std::string_view name : {"Get_Session_Status", "get_session_status ", "", "nope",
                                  "save_clip\n", "simulate_match_start_"}) {
        EXPECT_FALSE(call(d, name).has_value()) << name;
    }
    EXPECT_EQ(command_not_found_text("Get_Pricing_Plans"),
              "comando desconocido: Get_Pricing_Plans");
    // The count of names that the dispatcher matches against.
    EXPECT_EQ(command_names().size(), 19u);
}

TEST_F(DispatcherTest, StatusCommandsAnswerTheStartUpState) {
    Dispatcher d(state);
    // A fresh AppState reports no session, a disconnected capture with no problem, and an empty
    // report list.
    EXPECT_EQ(call(d, "get_session_status")->value(), Json(false));
    EXPECT_EQ(call(d, "get_capture_status")->value().dump(),
              R"({"connected":false,"last_problem":null})");
    EXPECT_EQ(call(d, "get_last_report")->value().dump(), "[]");
}

TEST_F(DispatcherTest, StatusCommandsReflectTheState) {
    Dispatcher d(state);
    *state->auth_session.lock_blocking() = Session{"a", "r"};
    {
        auto st = state->capture_status.lock_blocking();
        st->connected = true;
    }
    // mark_problem is a coroutine. run_sync drives it to completion before the commands read the
    // status.
    test::run_sync(mark_problem(*state, "No se pudo guardar el clip: x"));
    {
        auto report = state->last_report.lock_blocking();
        // ClipAnalysis fields serialize in order as primary_error, error_name, block and
        // save_warning. An empty optional becomes null.
        report->push_back(ClipReportEntry{"a.mp4", ClipAnalysis{"E01", "Nombre", "b", std::nullopt},
                                          std::nullopt});
        report->push_back(ClipReportEntry{"b.mp4", std::nullopt, "no hay sesión de usuario"});
    }
    EXPECT_EQ(call(d, "get_session_status")->value(), Json(true));
    // Two calls in a row each get their own answer.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(d, "get_capture_status")->value().dump(),
                  R"({"connected":true,"last_problem":"No se pudo guardar el clip: x"})");
    }
    EXPECT_EQ(call(d, "get_last_report")->value().dump(),
              R"([{"clip_name":"a.mp4","analysis":{"primary_error":"E01","error_name":"Nombre",)"
              R"("block":"b","save_warning":null},"error":null},)"
              R"({"clip_name":"b.mp4","analysis":null,"error":"no hay sesión de usuario"}])");
}

TEST_F(DispatcherTest, PlansAnswerAtOnceWhileOtherCommandsWaitForALock) {
    Dispatcher d(state);
    // Holding the capture_status lock keeps get_capture_status from completing until the lock is
    // released below.
    auto held = state->capture_status.lock_blocking();
    std::promise<CommandResult> status;
    auto status_fut = status.get_future();
    ASSERT_TRUE(d.invoke("get_capture_status", Json::object(),
                         [&](CommandResult r) { status.set_value(std::move(r)); }));

    std::optional<std::thread::id> answered_on;
    std::string plans;
    // The plan reply must be delivered inside invoke, on this thread, even while another command
    // is blocked.
    ASSERT_TRUE(d.invoke("get_pricing_plans", Json::object(), [&](CommandResult r) {
        answered_on = std::this_thread::get_id();
        plans = r->dump();
    }));
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_EQ(plans, kPlans);
    // Still pending while the lock is held. Releasing the lock lets it finish with a value.
    EXPECT_EQ(status_fut.wait_for(0s), std::future_status::timeout);
    held.unlock();
    ASSERT_EQ(status_fut.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(status_fut.get().has_value());
}

TEST_F(DispatcherTest, ArgumentRules) {
    std::atomic<int> bodies = 0;
    CommandTable table;
    // Builds a body that counts its runs and echoes each declared key. clipName is read as
    // required text, cursor as optional text and anything else as an optional u32, so the output
    // shows what each accessor returned.
    auto echo = [&](std::vector<std::string> keys) {
        return [&bodies, keys](std::shared_ptr<AppState>,
                               CommandArgs args) -> boost::asio::awaitable<CommandResult> {
            ++bodies;
            Json out = Json::object();
            for (const auto& k : keys) {
                if (k == "clipName") {
                    out[k] = args.text(k);
                } else if (k == "cursor") {
                    auto v = args.optional_text(k);
                    out[k] = v ? Json(*v) : Json(nullptr);
                } else {
                    auto v = args.optional_u32(k);
                    out[k] = v ? Json(*v) : Json(nullptr);
                }
            }
            co_return out;
        };
    };
    table.add("save_clip", {{"clipName", ArgType::Text}}, echo({"clipName"}));
    table.add("list_history", {{"cursor", ArgType::OptionalText}, {"limit", ArgType::OptionalU32}},
              echo({"cursor", "limit"}));
    Dispatcher d(state, std::move(table));

    struct Case {
        const char* command;
        const char* args;
        const char* expected;  // the value's JSON, or the error text
        bool ok;
    };
    // Key points in these cases: extra keys are ignored, and null arguments read like an empty
    // object. Names are matched case-sensitively, so clipname counts as missing. A null for
    // required text is a type error, not a missing key. -0, 1.0 and 1e2 are refused even though
    // their values are integers.
    const Case cases[] = {
        {"list_history", R"({"cursor":null,"limit":20})", R"({"cursor":null,"limit":20})", true},
        {"list_history", "{}", R"({"cursor":null,"limit":null})", true},
        {"list_history", "null", R"({"cursor":null,"limit":null})", true},
        {"list_history", R"({"cursor":"c1","limit":4294967295,"other":[1]})",
         R"({"cursor":"c1","limit":4294967295})", true},
        {"list_history", R"({"limit":0})", R"({"cursor":null,"limit":0})", true},
        {"list_history", R"({"limit":-0})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"limit":-1})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"limit":4294967296})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"limit":1.0})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"limit":1e2})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"limit":"5"})",
         "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
         "null",
         false},
        {"list_history", R"({"cursor":5})",
         "el argumento cursor del comando list_history debe ser un texto o null", false},
        {"list_history", "[]", "los argumentos del comando list_history deben ser un objeto JSON",
         false},
        {"save_clip", R"({"clipName":"a.mp4"})", R"({"clipName":"a.mp4"})", true},
        {"save_clip", "{}", "falta el argumento clipName del comando save_clip", false},
        {"save_clip", R"({"clipname":"a.mp4"})",
         "falta el argumento clipName del comando save_clip", false},
        {"save_clip", R"({"clipName":3})",
         "el argumento clipName del comando save_clip debe ser un texto", false},
        {"save_clip", R"({"clipName":null})",
         "el argumento clipName del comando save_clip debe ser un texto", false},
    };
    // The bodies counter shows that validation runs before the body: an accepted case runs it
    // exactly once, and a refused one never.
    for (const auto& c : cases) {
        int before = bodies;
        auto r = call(d, c.command, Json::parse(c.args));
        ASSERT_TRUE(r.has_value()) << c.command;
        if (c.ok) {
            ASSERT_TRUE(r->has_value()) << c.args << ": " << r->error();
            EXPECT_EQ((*r)->dump(), c.expected) << c.args;
            EXPECT_EQ(bodies, before + 1);
        } else {
            ASSERT_FALSE(r->has_value()) << c.args;
            EXPECT_EQ(r->error(), c.expected) << c.args;
            EXPECT_EQ(bodies, before) << "body ran for " << c.args;
        }
    }
}

TEST(CommandArgs, UnsignedArgumentTexts) {
    const std::vector<ArgDecl> decls{{"limit", ArgType::OptionalU32}};
    const std::string refused =
        "el argumento limit del comando list_history debe ser un entero entre 0 y 4294967295 o "
        "null";
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;  // when read
        bool ok;
    };
    // Only plain unsigned integer literals from 0 to 4294967295 are read. A minus sign, a
    // fraction, an exponent, a string or any other JSON type is refused with the same text, even
    // when the value equals an integer.
    const Case cases[] = {
        {"0", 0u, true},
        {"1", 1u, true},
        {"20", 20u, true},
        {"4294967295", 4294967295u, true},
        {"null", std::nullopt, true},
        {"-0", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"-4294967295", std::nullopt, false},
        {"-9223372036854775808", std::nullopt, false},
        {"4294967296", std::nullopt, false},
        {"18446744073709551615", std::nullopt, false},
        {"18446744073709551616", std::nullopt, false},
        {"0.0", std::nullopt, false},
        {"-0.0", std::nullopt, false},
        {"1.0", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {"1e2", std::nullopt, false},
        {"0e0", std::nullopt, false},
        {"-0e0", std::nullopt, false},
        {"1E0", std::nullopt, false},
        {"\"5\"", std::nullopt, false},
        {"true", std::nullopt, false},
        {"[1]", std::nullopt, false},
        {"{}", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // As the command line and the bridge read them.
        auto parsed = json::parse_json_bounded(std::string(R"({"limit":)") + c.text + "}");
        ASSERT_TRUE(parsed) << c.text;
        // parsed->value is the bounded parser's result, so number forms reach read_command_args as
        // that parser classified them.
        auto args = read_command_args("list_history", decls, parsed->value);
        if (c.ok) {
            ASSERT_TRUE(args) << c.text << ": " << args.error();
            EXPECT_EQ(args->optional_u32("limit"), c.value) << c.text;
        } else {
            ASSERT_FALSE(args) << c.text;
            EXPECT_EQ(args.error(), refused) << c.text;
        }
    }
    // Zero built in code as an unsigned number is a count.
    auto zero = read_command_args("list_history", decls, Json{{"limit", 0u}});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->optional_u32("limit"), 0u);
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswersOnce) {
    CommandTable table;
    table.add("get_profile", {},
              [](std::shared_ptr<AppState>, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                  throw std::runtime_error("boom");
                  co_return Json();
              });
    Dispatcher d(state, std::move(table));
    auto r = call(d, "get_profile");
    // The exception escapes the body before co_return. The dispatcher still delivers exactly one
    // error reply, whose text combines the command name with what().
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error(), "error interno del comando get_profile: boom");
}

TEST(CommandTable, RefusesUnknownPlanListAndDuplicateNames) {
    CommandTable table;
    // A minimal body returning null JSON, used only to test registration.
    auto body = [](std::shared_ptr<AppState>,
                   CommandArgs) -> boost::asio::awaitable<CommandResult> { co_return Json(); };
    EXPECT_THROW(table.add("no_such_command", {}, body), std::logic_error);
    EXPECT_THROW(table.add("get_pricing_plans", {}, body), std::logic_error);
    table.add("login", {}, body);
    EXPECT_THROW(table.add("login", {}, body), std::logic_error);
}

// set_capture_status sets both fields. Of two mark_problem calls, the last text wins.
// clear_problem resets only the problem and leaves connected as it was.
TEST(CaptureStatusWrites, EachFormChangesOnlyWhatItSays) {
    Runtime rt(1);
    AppState state(rt, std::nullopt);
    test::run_sync(set_capture_status(state, true, std::nullopt));
    test::run_sync(mark_problem(state, "No se pudo A"));
    test::run_sync(mark_problem(state, "No se pudo B"));
    EXPECT_EQ(write_capture_status(*state.capture_status.lock_blocking()).dump(),
              R"({"connected":true,"last_problem":"No se pudo B"})");
    test::run_sync(clear_problem(state));
    EXPECT_EQ(write_capture_status(*state.capture_status.lock_blocking()).dump(),
              R"({"connected":true,"last_problem":null})");
    test::run_sync(set_capture_status(state, false, "No se pudo conectar con OBS al iniciar: x"));
    EXPECT_EQ(write_capture_status(*state.capture_status.lock_blocking()).dump(),
              R"({"connected":false,"last_problem":"No se pudo conectar con OBS al iniciar: x"})");
}

// Changing the original's save_warning after cloning must leave the copy's value unchanged, so the
// analysis is not shared between them.
TEST(ClipReport, CloneIsAnIndependentEqualCopy) {
    ClipReportEntry e{"c.mp4", ClipAnalysis{"E1", "n", "b", "aviso"}, std::nullopt};
    ClipReportEntry copy = clone_clip_report(e);
    EXPECT_EQ(copy, e);
    e.analysis->save_warning = "otro";
    EXPECT_EQ(copy.analysis->save_warning, "aviso");
}

}  // namespace
}  // namespace cq
