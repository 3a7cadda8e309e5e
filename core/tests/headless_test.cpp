#include "fakes/headless_driver.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace cq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

struct RunResult {
    int exit_code = -1;
    std::string out, err, fd3;
};

// Standard error holds nothing but the start-up connection's failure: no OBS is reachable.
bool only_startup_connect_failure(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("[capture] could not connect to OBS at startup: ")) {
            return false;
        }
    }
    return true;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    return text;
}

// The headless driver with the data and video folders under `home`, run from a copy with no
// packaged engine beside it, so no engine is launched; `users_obs` points it at an OBS of the
// user's that is never there instead.
std::unique_ptr<test::HeadlessDriver> start_headless(const fs::path& home, bool with_fd3 = true,
                                                     bool users_obs = false) {
    std::vector<std::string> env{"CORVANTIQUELL_DATA_DIR=" + (home / "data").string(),
                                 "CORVANTIQUELL_VIDEO_DIR=" + (home / "videos").string()};
    if (users_obs) {
        env.emplace_back("OBS_WS_HOST=127.0.0.1");
        env.emplace_back("OBS_WS_PORT=1");
    }
    fs::create_directories(home / "bin");
    std::string prog = (home / "bin" / "corvantiquell-headless").string();
    if (!fs::exists(prog)) {
        fs::copy_file(std::string(CQ_BIN_DIR) + "/corvantiquell-headless", prog);
    }
    return std::make_unique<test::HeadlessDriver>(env,
                                                  test::HeadlessDriver::Options{prog, with_fd3});
}

// Runs the headless driver with `input` on stdin.
RunResult run_headless(const std::string& input, const fs::path& home, bool with_fd3 = true,
                       bool users_obs = false) {
    RunResult r;
    auto started = start_headless(home, with_fd3, users_obs);
    test::HeadlessDriver& driver = *started;
    driver.send_raw(input);
    // Bounded wait; a hung driver is killed by its pid when the driver goes.
    auto code = driver.finish(60s);
    if (!code) {
        ADD_FAILURE() << "headless driver did not end";
        return r;
    }
    r.exit_code = *code;
    r.out = joined(driver.out_lines());
    r.err = joined(driver.err_lines());
    r.fd3 = joined(driver.channel_lines());
    return r;
}

std::vector<nlohmann::ordered_json> lines(const std::string& text) {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
}

std::map<int, nlohmann::ordered_json> by_id(const std::string& text) {
    std::map<int, nlohmann::ordered_json> out;
    for (auto& l : lines(text)) {
        out[l["id"].is_number() ? l["id"].get<int>() : -1] = l;
    }
    return out;
}

TEST(Headless, PricingPlansReplyIsTheExactLine) {
    TempDir home;
    auto r = run_headless(R"({"id":1,"cmd":"get_pricing_plans"})"
                          "\n",
                          home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.fd3, R"({"id":1,"ok":[{"id":"free","name":"Free","price_cents":0,"currency":"eur",)"
                     "\"features\":[\"2 an\xC3\xA1lisis por d\xC3\xAD"
                     "a\",\"Diagn\xC3\xB3stico "
                     "E01\xE2\x80\x93"
                     "E50 con IA\",\"Historial personal completo\",\"Dashboard de "
                     "estad\xC3\xADsticas\",\"Regla cognitiva + micro-ejercicio\"]},"
                     R"({"id":"pro","name":"Pro","price_cents":499,"currency":"eur","features":)"
                     "[\"An\xC3\xA1lisis ilimitados\",\"Todo lo de Free\",\"An\xC3\xA1lisis de "
                     "sesi\xC3\xB3n completa (3-5 clips)\",\"Export PDF del diagn\xC3\xB3stico\","
                     "\"Soporte prioritario\",\"Acceso anticipado a nuevas funciones\"]}]}\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

TEST(Headless, AnswersEveryCallBeforeItEnds) {
    TempDir home;
    std::string input = R"({"id":1,"cmd":"get_session_status"})"
                        "\n"
                        R"({"id":2,"cmd":"get_capture_status","args":{}})"
                        "\n"
                        R"({"id":3,"cmd":"get_last_report","args":null})"
                        "\n"
                        R"({"id":4,"cmd":"Get_Last_Report"})"
                        "\n"
                        R"({"id":5,"cmd":"get_profile","args":{}})"
                        "\n"
                        "\n"
                        "not json\n"
                        R"({"id":6})"
                        "\n";
    auto r = run_headless(input, home.path());
    EXPECT_EQ(r.exit_code, 0);
    auto replies = by_id(r.fd3);
    ASSERT_EQ(replies.size(), 7u) << r.fd3;
    EXPECT_EQ(replies[1].dump(), R"({"id":1,"ok":false})");
    // The start-up connection may fail before or after this call is answered.
    const Json& capture = replies[2]["ok"];
    EXPECT_EQ(capture["connected"], false);
    EXPECT_TRUE(capture["last_problem"].is_null() ||
                capture["last_problem"].get<std::string>().starts_with(
                    "No se pudo conectar con OBS al iniciar: "))
        << replies[2].dump();
    EXPECT_EQ(replies[3].dump(), R"({"id":3,"ok":[]})");
    EXPECT_EQ(replies[4].dump(), R"({"id":4,"err":"comando desconocido: Get_Last_Report"})");
    EXPECT_EQ(replies[5].dump(), R"({"id":5,"err":"UNAUTHENTICATED: no hay sesión de usuario"})");
    EXPECT_TRUE(replies[-1]["err"].is_string());
    EXPECT_TRUE(replies[6]["err"].is_string());
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

TEST(Headless, StartUpClearsLeftoverClipsAndSaysHowMany) {
    TempDir home;
    fs::path clips = home.path() / "data" / "Corvantiquell" / "clips";
    fs::create_directories(clips / "keep");
    for (auto name : {"a.mp4", "b.mp4", "c.mp4"}) {
        write_file(clips / name, "x");
    }
    auto r = run_headless("", home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[clips] 3 clip(s) de una sesión anterior borrados al arrancar\n");
    EXPECT_TRUE(fs::is_directory(clips / "keep"));
    EXPECT_FALSE(fs::exists(clips / "a.mp4"));

    auto again = run_headless("", home.path());
    EXPECT_EQ(again.out, "");
}

TEST(Headless, WithTheUsersObsLeftoverFilesStayAndTheLinesSaySo) {
    TempDir home;
    fs::path clips = home.path() / "data" / "Corvantiquell" / "clips";
    fs::create_directories(clips);
    for (auto name : {"a.mkv", "b.mkv"}) {
        write_file(clips / name, "x");
    }
    auto r = run_headless("", home.path(), true, true);
    EXPECT_EQ(r.exit_code, 0);
    // Once at start-up and once at exit: nothing the program saved in this run.
    const std::string left =
        "[clips] 2 fichero(s) que no guardó el programa se dejan en " + clips.string() + "\n";
    EXPECT_EQ(r.out, left + left);
    EXPECT_TRUE(fs::exists(clips / "a.mkv"));
    EXPECT_TRUE(fs::exists(clips / "b.mkv"));
}

TEST(Headless, StoredSessionDecidesTheSignInStatus) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"access_token":"a","refresh_token":"r"})", R"({"id":1,"ok":true})"},
        {R"({"access_token":"a","refresh_token":"r"},)", R"({"id":1,"ok":false})"},
        {R"(["a","r"])", R"({"id":1,"ok":false})"},
    };
    for (const auto& [stored, reply] : cases) {
        TempDir home;
        fs::create_directories(home.path() / "data" / "Corvantiquell");
        write_file(home.path() / "data" / "Corvantiquell" / "session.json", stored);
        auto r = run_headless(R"({"id":1,"cmd":"get_session_status"})"
                              "\n",
                              home.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.fd3, reply + "\n") << stored;
    }
}

TEST(Headless, RunsWithoutTheReplyChannel) {
    TempDir home;
    auto r = run_headless(R"({"id":1,"cmd":"get_session_status"})"
                          "\n",
                          home.path(), false);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

// A line whose value would take more than the reader's memory bound is refused whole, with one
// error of its own and no id (nothing of it is kept); the lines after it are served.
TEST(Headless, LinesOverTheMemoryBoundGetOneErrorAndTheProgramGoesOn) {
    TempDir home;
    std::string dense = R"({"id":1,"cmd":"get_session_status","args":{"a":[{})";
    while (dense.size() < (std::size_t{15} << 20)) {
        dense += ",{},{},{},{},{},{},{},{}";
    }
    dense += "]}}";
    std::string wide = "[0";
    while (wide.size() < (std::size_t{15} << 20)) {
        wide += ",0,0,0,0,0,0,0,0";
    }
    wide += "]";
    const std::string input = dense + "\n" + wide + "\n" +
                              R"({"id":2,"cmd":"get_session_status","args":{"a":")" +
                              std::string(std::size_t{15} << 20, 'a') + "\"}}\n" +
                              R"({"id":3,"cmd":"get_session_status"})" + "\n";
    auto r = run_headless(input, home.path());
    EXPECT_EQ(r.exit_code, 0);
    const std::string refused =
        R"({"id":null,"err":"línea de orden no válida: ocupa más de 160 MiB en memoria"})";
    auto replies = lines(r.fd3);
    ASSERT_EQ(replies.size(), 4u) << r.fd3.substr(0, 400);
    EXPECT_EQ(replies[0].dump(), refused);
    EXPECT_EQ(replies[1].dump(), refused);
    auto answers = by_id(r.fd3);
    EXPECT_EQ(answers[2].dump(), R"({"id":2,"ok":false})");
    EXPECT_EQ(answers[3].dump(), R"({"id":3,"ok":false})");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

TEST(Headless, DeepLinesGetOneErrorAndTheProgramGoesOn) {
    using test::nested_json;
    TempDir home;
    const std::string too_deep =
        R"("err":"línea de orden no válida: anidamiento de más de 128 niveles"})";
    // This line nests two levels more than X.
    auto status_line = [](int id, const std::string& x) {
        return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_session_status","args":{"a":)" +
               x + "}}";
    };
    const std::pair<std::string, std::string> cases[] = {
        {status_line(1, nested_json(125)), R"({"id":1,"ok":false})"},
        {status_line(2, nested_json(126)), R"({"id":2,"ok":false})"},
        {status_line(3, nested_json(127)), R"({"id":3,)" + too_deep},
        {status_line(4, nested_json(100'000)), R"({"id":4,)" + too_deep},
        // The id after the deep arguments still names the call.
        {R"({"cmd":"get_session_status","args":)" + nested_json(100'000, "", true) + R"(,"id":5})",
         R"({"id":5,)" + too_deep},
        {R"({"id":6,"cmd":"list_history","args":{"limit":-0}})",
         R"({"id":6,"err":"el argumento limit del comando list_history debe ser un entero entre )"
         R"(0 y 4294967295 o null"})"},
        {R"({"id":7,"cmd":"get_session_status"})", R"({"id":7,"ok":false})"},
    };
    std::string input;
    for (const auto& [line, reply] : cases) {
        input += line + "\n";
    }
    auto r = run_headless(input, home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines(r.fd3).size(), std::size(cases)) << r.fd3;
    auto replies = by_id(r.fd3);
    for (int id = 1; id <= static_cast<int>(std::size(cases)); ++id) {
        EXPECT_EQ(replies[id].dump(), cases[id - 1].second);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

// A line that is not a command's JSON object is answered with what is wrong with it, and no id;
// an id longer than any caller needs is refused as well, the line's call never made.
TEST(Headless, UnreadableLinesSayWhatIsWrong) {
    TempDir home;
    const std::string invalid = R"({"id":null,"err":"línea de orden no válida: )";
    auto status_line = [](const std::string& id, const std::string& args = "{}") {
        return R"({"id":)" + id + R"(,"cmd":"get_session_status","args":)" + args + "}";
    };
    // A text id whose JSON text is `length` bytes long.
    auto text_id = [](std::size_t length) { return "\"" + std::string(length - 2, 'i') + "\""; };
    std::string empty_arrays = "[[]";
    while (empty_arrays.size() < 1100) {
        empty_arrays += ",[]";
    }
    empty_arrays += "]";
    const std::string digits(5000, '7');
    const std::pair<std::string, std::string> cases[] = {
        // 5,000 digits are beyond a double's range; the place is the number's last digit.
        {status_line("1", R"({"n":)" + digits + "}"),
         invalid + R"(number out of range at byte 5046"})"},
        {status_line("2", R"({"n":)"), invalid + R"(malformed JSON at byte 47"})"},
        {R"({"id":3,"cmd":"get_session_status"} x)", invalid + R"(malformed JSON at byte 36"})"},
        {"\xEF\xBB\xBF" + status_line("4"), invalid + R"(expected value at byte 0"})"},
        {R"([{"id":5,"cmd":"get_session_status"}])", invalid + R"(se esperaba un objeto JSON"})"},
        {R"("get_session_status")", invalid + R"(se esperaba un objeto JSON"})"},
        {status_line(text_id(1025)), invalid + R"(el id pasa de 1024 bytes"})"},
        {status_line(empty_arrays), invalid + R"(el id pasa de 1024 bytes"})"},
        {status_line(R"({"a":)" + text_id(1024 - 6) + "}"),
         R"({"id":{"a":)" + text_id(1024 - 6) + R"(},"ok":false})"},
        {status_line(text_id(1024)), R"({"id":)" + text_id(1024) + R"(,"ok":false})"},
        {status_line("[[],{}]"), R"({"id":[[],{}],"ok":false})"},
    };
    std::string input;
    for (const auto& [line, reply] : cases) {
        input += line + "\n";
    }
    auto r = run_headless(input, home.path());
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> expected;
    for (const auto& [line, reply] : cases) {
        expected.push_back(reply);
    }
    std::vector<std::string> got;
    for (const auto& reply : lines(r.fd3)) {
        got.push_back(reply.dump());
    }
    // Read in order; the calls made may end in any order.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(only_startup_connect_failure(r.err)) << r.err;
}

}  // namespace
}  // namespace cq

namespace cq {
namespace {

// Waits until the reply channel holds `count` lines equal to `line`.
bool wait_channel_line(const test::HeadlessDriver& app, const std::string& line,
                       std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto lines = app.channel_lines();
        if (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A command line is held only up to 16 MiB: a line of exactly that length is read; a longer
// one is refused once, as soon as it passes the bound (before its end is even sent), and the
// line after it is read as usual.
TEST(Headless, LinesPastTheBoundAreRefusedAtOnceAndReadingGoesOn) {
    const std::size_t bound = std::size_t{16} << 20;
    const std::string refused = R"({"id":null,"err":"línea de orden no válida: más de 16 MiB"})";
    auto padded = [](int id, std::size_t length) {
        std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_session_status"})";
        line.resize(length, ' ');
        return line + "\n";
    };
    TempDir home;
    auto started = start_headless(home.path());
    test::HeadlessDriver& app = *started;

    app.send_raw(padded(101, bound));
    auto at_bound = app.reply(101);
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->dump(), R"({"id":101,"ok":false})");

    app.send_raw(padded(102, bound + 1));
    ASSERT_TRUE(wait_channel_line(app, refused, 1));

    // 256 MiB on one line: refused while most of it is still to come.
    const std::string mib(std::size_t{1} << 20, ' ');
    app.send_raw(R"({"id":103,"cmd":"get_session_status","args":")");
    for (int i = 0; i < 17; ++i) {
        app.send_raw(mib);
    }
    ASSERT_TRUE(wait_channel_line(app, refused, 2));
    for (int i = 17; i < 256; ++i) {
        app.send_raw(mib);
    }
    app.send_raw("\"}\n");
    auto after = app.call("get_session_status");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dump(), R"({"id":1,"ok":false})");

    auto peak = test::peak_resident_mib(app.pid());
    ASSERT_TRUE(peak);
    if (test::kResidentSizeMeaningful) {
        EXPECT_LT(*peak, 160.0);
    }
    EXPECT_EQ(app.finish(), 0);
    // Nothing else came back: no reply for the refused lines' ids.
    auto lines = app.channel_lines();
    EXPECT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace cq
