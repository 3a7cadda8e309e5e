// The road of one game through the headless program, against the fake OBS (as the user's own
// OBS), the fake backend and, where the watcher is exercised, a fake game process.

#include "detector/detector_core.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "fakes/test_png.hpp"
#include "runtime/log_line_text.hpp"
#include "support/dense_shapes.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"
#include "support/time_scale.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

extern char** environ;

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

constexpr const char* kAnalysis =
    R"({"analysis":{"primary_error":"E07","error_name":"Peek","block":"information"},)"
    R"("game":"valorant"})";

// A copy of sleep under the game's executable name, ended by pid.
class FakeGame {
  public:
    explicit FakeGame(const fs::path& dir) : exe_(dir / "VALORANT-Win64-Shipping.exe") {
        fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
        fs::permissions(exe_, fs::perms::owner_all);
    }
    ~FakeGame() { stop(); }
    void start() {
        std::string path = exe_.string();
        char arg[] = "300";
        char* argv[] = {path.data(), arg, nullptr};
        ASSERT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    fs::path exe_;
    pid_t pid_ = -1;
};

class GameRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = tmp_.path() / "data";
        videos_ = tmp_.path() / "videos";
        user_dir_ = tmp_.path() / "user-recordings";
        fs::create_directories(data_ / "Corvantiquell");
        fs::create_directories(user_dir_);
        test::write_file(data_ / "Corvantiquell" / "session.json",
                         R"({"access_token":"tok-1","refresh_token":"ref-1"})");
        backend_.route("POST", "/api/analyze", FakeReply::json(200, kAnalysis));
        backend_.route("POST", "/api/save-analysis", FakeReply::json(200, "{}"));
    }

    std::unique_ptr<FakeObs> start_obs(std::uint16_t port = 0) {
        FakeObsOptions o;
        o.port = port;
        o.record_directory = user_dir_.string();
        return std::make_unique<FakeObs>(o);
    }

    std::vector<std::string> env(std::uint16_t obs_port) const {
        return {"CORVANTIQUELL_DATA_DIR=" + data_.string(),
                "CORVANTIQUELL_VIDEO_DIR=" + videos_.string(),
                "CORVANTIQUELL_API_URL=" + backend_.base_url(), "OBS_WS_HOST=127.0.0.1",
                "OBS_WS_PORT=" + std::to_string(obs_port)};
    }

    fs::path clips() const { return data_ / "Corvantiquell" / "clips"; }

    test::TempDir tmp_;
    fs::path data_, videos_, user_dir_;
    FakeBackend backend_;
};

TEST_F(GameRoad, SimulatedSessionSavesUploadsReportsAndKeepsTheUsersRecordings) {
    auto obs = start_obs();
    {
        HeadlessDriver app(env(obs->port()));
        ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
        EXPECT_EQ(*app.call("get_capture_status"),
                  Json::parse(R"({"id":1,"ok":{"connected":true,"last_problem":null}})"));
        EXPECT_TRUE(obs->requests_of("StartReplayBuffer").empty());
        EXPECT_EQ(obs->state().record_directory, clips().string());

        auto started = app.call("simulate_match_start");
        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["ok"], nullptr);
        EXPECT_EQ(obs->requests_of("StartReplayBuffer").size(), 1u);

        auto saved = app.call("simulate_error_event");
        ASSERT_TRUE(saved);
        ASSERT_TRUE(app.wait_events("clip-report-ready", 1));
        auto entry = app.events("clip-report-ready").at(0);
        EXPECT_EQ(entry["analysis"]["primary_error"], "E07");
        EXPECT_EQ(entry["error"], nullptr);
        ASSERT_EQ(obs->state().saved_replays.size(), 1u);
        const fs::path replay = obs->state().saved_replays[0];
        EXPECT_EQ(entry["clip_name"], replay.filename().string());
        ASSERT_TRUE(backend_.wait_for_requests(2));
        auto analyze = backend_.requests().at(0);
        EXPECT_EQ(analyze.request_line, "POST /api/analyze HTTP/1.1");
        EXPECT_EQ(analyze.header("Authorization"), "Bearer tok-1");
        EXPECT_NE(analyze.body.find("name=\"session_id\""), std::string::npos);

        auto report = app.call("get_last_report");
        ASSERT_TRUE(report);
        ASSERT_EQ((*report)["ok"].size(), 1u);

        auto copy = app.call("save_clip", {{"clipName", replay.filename().string()}});
        ASSERT_TRUE(copy && (*copy)["ok"].is_string()) << copy->dump();
        EXPECT_TRUE(fs::exists((*copy)["ok"].get<std::string>()));
        auto bad = app.call("save_clip", {{"clipName", "../x.mkv"}});
        EXPECT_EQ((*bad)["err"], "nombre de clip no válido: ../x.mkv");

        auto missing =
            app.call("upload_manual_clip", {{"path", (tmp_.path() / "no.mp4").string()}});
        EXPECT_EQ((*missing)["err"], "el fichero no existe: " + (tmp_.path() / "no.mp4").string());
        test::write_file(tmp_.path() / "clip.mkv", "x");
        auto wrong =
            app.call("upload_manual_clip", {{"path", (tmp_.path() / "clip.mkv").string()}});
        EXPECT_EQ((*wrong)["err"],
                  "extensión de vídeo no soportada: " + (tmp_.path() / "clip.mkv").string());

        auto ended = app.call("simulate_manual_end");
        ASSERT_TRUE(ended);
        ASSERT_TRUE(app.wait_events("session-report-ready", 1));
        EXPECT_EQ(app.events("session-report-ready").at(0).size(), 1u);
        EXPECT_TRUE(app.wait_out(
            "[session] session closed, 1 clip(s) in the report (0 uploaded at close)"));

        // The user records into the folder OBS now points at; the next session start keeps it
        // and deletes only the replay clip the program saved.
        test::write_file(clips() / "my own recording.mkv", "mine");
        ASSERT_TRUE(fs::exists(replay));
        ASSERT_TRUE(app.call("simulate_match_start"));
        EXPECT_FALSE(fs::exists(replay));
        EXPECT_TRUE(fs::exists(clips() / "my own recording.mkv"));
        EXPECT_TRUE(app.wait_out("[clips] 1 fichero(s) que no guardó el programa se dejan en " +
                                 clips().string()));
        EXPECT_EQ((*app.call("get_last_report"))["ok"], Json::array());

        EXPECT_EQ(app.finish(), 0);
        EXPECT_EQ(obs->state().record_directory, user_dir_.string())
            << ::testing::PrintToString(app.out_lines())
            << ::testing::PrintToString(app.err_lines());
        EXPECT_TRUE(fs::exists(clips() / "my own recording.mkv"));
    }
}

TEST_F(GameRoad, TheWatcherAndTheDetectorDriveASessionOfTheGame) {
    auto obs = start_obs();
    auto templates = load_detector_templates();
    ASSERT_TRUE(templates);
    GreyImage frame = test::make_scene(960, 540, 7);
    test::paste(frame, templates->a, 57, 424);
    auto png = test::encode_grey_as_rgba_png(frame);
    obs->set_screenshot(std::string(png.begin(), png.end()));

    FakeGame game(tmp_.path());
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    game.start();
    ASSERT_TRUE(app.wait_out("[session] partida detectada, sesión iniciada automáticamente"));
    ASSERT_TRUE(app.wait_out("[detector] muerte detectada, guardando clip"));
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1));
    // The same frames keep coming: no second clip.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(HeadlessDriver::count_with(app.out_lines(), "[detector] muerte detectada"), 1u);
    EXPECT_EQ(obs->requests_of("SaveReplayBuffer").size(), 1u);
    auto shots = obs->requests_of("GetSourceScreenshot");
    ASSERT_FALSE(shots.empty());
    const Json& asked = shots[0].request_data;
    EXPECT_EQ(asked["sourceName"], obs->state().current_program_scene);
    EXPECT_EQ(asked["imageFormat"], "png");
    EXPECT_EQ(asked["imageWidth"], 960);
    EXPECT_EQ(asked["imageHeight"], 540);
    EXPECT_FALSE(asked.contains("imageCompressionQuality"));

    game.stop();
    ASSERT_TRUE(app.wait_events("session-report-ready", 1));
    EXPECT_TRUE(
        app.wait_out("[session] session closed, 1 clip(s) in the report (0 uploaded at close)"));
}

TEST_F(GameRoad, ALostConnectionIsNoticedAndTheReconnectLoopBacksOffUntilOBSIsBack) {
    auto obs = start_obs();
    const std::uint16_t port = obs->port();
    HeadlessDriver app(env(port));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));

    obs->shutdown();
    // The save must come after the program has seen the connection end, not during its close.
    ASSERT_TRUE(obs->wait_for_connections_closed());
    obs.reset();
    ASSERT_TRUE(app.call("simulate_error_event"));
    // Whoever meets the closed connection first notices it: the save, or a detector tick that
    // came just before it (the save then finds no client).
    const auto noticed = [&] {
        const auto err = app.err_lines();
        return HeadlessDriver::count_with(
                   err, "[capture] se perdió la conexión con OBS al guardar el clip") +
                   HeadlessDriver::count_with(err, "[capture] no OBS connection yet") >
               0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!noticed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(noticed()) << ::testing::PrintToString(app.err_lines());
    auto status = app.call("get_capture_status");
    EXPECT_EQ((*status)["ok"]["connected"], false);

    ASSERT_TRUE(app.wait_err("[capture] reintento de reconexión falló", 2, 15s))
        << ::testing::PrintToString(app.out_lines()) << ::testing::PrintToString(app.err_lines());
    obs = start_obs(port);
    ASSERT_TRUE(app.wait_out("[capture] reconectado con OBS en background", 1, 30s));
    EXPECT_EQ(obs->requests_of("StartReplayBuffer").size(), 1u);
    EXPECT_EQ((*app.call("get_capture_status"))["ok"],
              Json::parse(R"({"connected":true,"last_problem":null})"));
}

// How OBS fails the detector during play.
struct Loss {
    const char* name;
    void (FakeObs::*cause)();
    std::chrono::seconds noticed_within;
};

void PrintTo(const Loss& loss, std::ostream* os) {
    *os << loss.name;
}

class DetectorLoss : public GameRoad, public ::testing::WithParamInterface<Loss> {};

// A dropped connection, or one OBS keeps open without answering anything, pings included (the
// idle limit ends it), is noticed without a save and the next death is clipped.
TEST_P(DetectorLoss, IsRecoveredAndTheNextDeathIsClipped) {
    auto obs = start_obs();
    // Screenshots that do not decode: the detector asks OBS every tick, but its state stays
    // fresh, so the first death frame counts.
    obs->set_screenshot("not a picture");
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", 1));

    // During play only the detector talks to OBS; no save is needed to notice the loss.
    (obs.get()->*GetParam().cause)();
    ASSERT_TRUE(
        app.wait_out("[capture] reconectado con OBS en background", 1, GetParam().noticed_within))
        << ::testing::PrintToString(app.out_lines()) << ::testing::PrintToString(app.err_lines());
    // A silent OBS makes the detector's ticks give up at their own limit before the idle limit
    // ends the connection: the detector says that once, and nothing else of the loss.
    const std::string late = "[detector] OBS no da la captura de pantalla en 2 s";
    const std::string back = "[detector] OBS vuelve a dar la captura de pantalla a tiempo";
    const auto lines_of = [&](const std::string& text) {
        return HeadlessDriver::count_with(app.err_lines(), text);
    };
    EXPECT_LE(lines_of(late), 1u);
    EXPECT_EQ(lines_of("[detector]"), lines_of(late) + lines_of(back));
    EXPECT_EQ((*app.call("get_capture_status"))["ok"],
              Json::parse(R"({"connected":true,"last_problem":null})"));

    // The detector goes on with the new client.
    auto templates = load_detector_templates();
    ASSERT_TRUE(templates);
    GreyImage frame = test::make_scene(960, 540, 7);
    test::paste(frame, templates->a, 57, 424);
    auto png = test::encode_grey_as_rgba_png(frame);
    obs->set_screenshot(std::string(png.begin(), png.end()));
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1))
        << ::testing::PrintToString(app.out_lines()) << ::testing::PrintToString(app.err_lines());
    EXPECT_EQ(app.events("clip-report-ready").at(0)["error"], nullptr);
    // The new connection answered in time.
    if (lines_of(late) == 1) {
        EXPECT_TRUE(app.wait_err(back));
    } else {
        EXPECT_EQ(lines_of(back), 0u);
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(HeadlessDriver::count_with(app.out_lines(), "[detector] muerte detectada"), 1u);
    EXPECT_EQ(obs->requests_of("SaveReplayBuffer").size(), 1u);
    EXPECT_EQ(backend_.requests().size(), 2u);  // analyze and save-analysis
}

// The silent case waits out the program's real idle limit (20 s) and the reconnect loop's look.
INSTANTIATE_TEST_SUITE_P(Causes, DetectorLoss,
                         ::testing::Values(Loss{"Dropped", &FakeObs::drop_connections, 15s},
                                           Loss{"Silent", &FakeObs::silence_connections, 45s}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM and SIGINT end the program as the window's exit request does: OBS gets its own
// recording folder back and the program exits with 0, without waiting for a stalled call.
TEST_F(GameRoad, ExitSignalsDuringASessionRunTheExitSteps) {
    FakeReply stalled = FakeReply::json(200, "{}");
    stalled.mode = FakeReply::Mode::StallHead;
    backend_.route("GET", "/api/profile", stalled);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto obs = start_obs();
        HeadlessDriver app(env(obs->port()));
        ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
        ASSERT_TRUE(app.call("simulate_match_start"));
        EXPECT_EQ(obs->state().record_directory, clips().string());
        const auto asked = backend_.request_count();
        app.send("get_profile");
        ASSERT_TRUE(backend_.wait_for_requests(asked + 1));

        ASSERT_EQ(::kill(app.pid(), sig), 0);
        EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0))
            << ::testing::PrintToString(app.err_lines());
        EXPECT_EQ(obs->state().record_directory, user_dir_.string())
            << ::testing::PrintToString(app.out_lines())
            << ::testing::PrintToString(app.err_lines());
    }
}

TEST_F(GameRoad, ASavedReplayPathIsUploadedOnlyWhenItNamesARegularVideoFile) {
    const fs::path odd = tmp_.path() / "odd";
    fs::create_directories(odd / "folder.mp4");
    test::write_file(odd / "notes.txt", "key material");
    test::write_file(odd / "target.mp4", "video behind a link");
    fs::create_symlink(odd / "target.mp4", odd / "link.mp4");
    ASSERT_EQ(::mkfifo((odd / "fifo.mp4").c_str(), 0600), 0);
    const std::string nul_name = std::string("notes.txt\0.mp4", 14);
    struct Case {
        std::string name;
        bool uploaded;
    };
    // Every container OBS records, in any case; the C path of the NUL case is notes.txt.
    const std::vector<Case> cases = {
        {"good.mp4", true},    {"take.mkv", true},  {"take.flv", true},   {"take.ts", true},
        {"TAKE.MP4", true},    {"take.m4v", true},  {"notes.txt", false}, {nul_name, false},
        {"folder.mp4", false}, {"fifo.mp4", false}, {"link.mp4", false},  {"missing.mp4", false}};
    for (const Case& c : cases) {
        if (c.uploaded) {
            test::write_file(odd / c.name, "video bytes of " + c.name);
        }
    }

    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    std::size_t uploads = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = (odd / c.name).string();
        obs->clear_rules();
        obs->add_rule(FakeObsRule(
            "SaveReplayBuffer",
            FakeObsFault::event_first("ReplayBufferSaved", Json{{"savedReplayPath", path}}),
            nullptr, 1));
        ASSERT_TRUE(app.call("simulate_error_event"));
        // Answered at once, whatever the path names (the task asks for a second; this is
        // generous).
        ASSERT_TRUE(app.wait_events("clip-report-ready", i + 1, 2s));
        Json entry = app.events("clip-report-ready").at(i);
        EXPECT_EQ(entry["clip_name"], c.name);
        if (c.uploaded) {
            EXPECT_EQ(entry["error"], nullptr);
            ++uploads;
            ASSERT_TRUE(backend_.wait_for_requests(2 * uploads));
            EXPECT_NE(backend_.requests().at(2 * uploads - 2).body.find("video bytes of " + c.name),
                      std::string::npos);
        } else {
            const std::string text = "el clip guardado no es un vídeo válido: " + path;
            EXPECT_EQ(entry["error"], text);
            // The log line shows the NUL as an escape.
            std::string logged = text;
            if (const auto nul = logged.find('\0'); nul != std::string::npos) {
                logged.replace(nul, 1, "\\x00");
            }
            EXPECT_TRUE(app.wait_err(logged, 1, 2s));
            EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), logged), 1u);
        }
    }
    // Only the regular videos were sent.
    EXPECT_EQ(backend_.requests().size(), 2 * uploads);
    for (const auto& request : backend_.requests()) {
        EXPECT_EQ(request.body.find("key material"), std::string::npos);
    }

    ASSERT_TRUE(app.call("simulate_manual_end"));
    ASSERT_TRUE(app.wait_events("session-report-ready", 1));
    EXPECT_EQ(app.events("session-report-ready").at(0).size(), cases.size());
    EXPECT_EQ(app.finish(), 0);
}

// A saved path and a backend error that hold line breaks and terminal controls stay inside
// their log lines, escaped.
TEST_F(GameRoad, PeerTextsInLogLinesNeitherBreakThemNorReachTheTerminal) {
    const std::string forged = "\n[session] forged line\x1b[2J";
    const fs::path clip = tmp_.path() / ("take" + forged + ".mp4");
    test::write_file(clip, "video bytes");
    // An error text of almost 16 MiB: its log line keeps a few KiB, the page gets it whole.
    const std::string error = "mal\n[session] forged line\x1b[2J\x1b[31m" +
                              std::string((std::size_t{16} << 20) - 100, 'x');
    backend_.clear_routes();
    backend_.route("POST", "/api/analyze",
                   FakeReply::json(400, Json{{"code", "E1"}, {"error", error}}.dump()));
    auto obs = start_obs();
    obs->add_rule(FakeObsRule(
        "SaveReplayBuffer",
        FakeObsFault::event_first("ReplayBufferSaved", Json{{"savedReplayPath", clip.string()}}),
        nullptr, 1));
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(app.call("simulate_error_event"));
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1));
    ASSERT_TRUE(app.wait_err("[upload] fallo subiendo", 1, 10s));
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(app.events("clip-report-ready").at(0)["error"], "E1: " + error);
    std::vector<std::string> lines = app.err_lines();
    const auto& out = app.out_lines();
    lines.insert(lines.end(), out.begin(), out.end());
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("[session] forged")) << line;
        for (auto at = line.find("[session] forged"); at != std::string::npos;
             at = line.find("[session] forged", at + 1)) {
            EXPECT_EQ(line.substr(at - 2, 2), "\\n") << line;
        }
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_LT(line.size(), 2 * log::kLogTextKept) << line.substr(0, 200);
    }
    EXPECT_EQ(
        HeadlessDriver::count_with(app.err_lines(), "mal\\n[session] forged line\\x1b[2J\\x1b[31m"),
        1u);
    const std::size_t whole =
        fmt::formatted_size("[upload] fallo subiendo {}: E1: {}", clip.string(), error);
    const std::string omitted = fmt::format("x… ({} bytes omitidos)", whole - log::kLogTextKept);
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), omitted), 1u) << omitted;
}

// More saved events than a stream buffers, each naming a clip that exists, all before the
// save's answer: the first one is the save's clip, uploaded as usual.
TEST_F(GameRoad, AFloodOfSavedEventsBeforeTheAnswerStillUploadsTheFirstClip) {
    constexpr int kEvents = 150;
    for (int i = 0; i < kEvents; ++i) {
        test::write_file(user_dir_ / fmt::format("clip-{}.mp4", i), "video bytes");
    }
    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    obs->on_request([&](const test::FakeObsRequest& r) {
        if (r.request_type == "SaveReplayBuffer") {
            for (int i = 0; i < kEvents; ++i) {
                const auto clip = user_dir_ / fmt::format("clip-{}.mp4", i);
                obs->emit_event("ReplayBufferSaved", Json{{"savedReplayPath", clip.string()}});
            }
        }
    });
    // The answer goes out after the events, which the fake sends once this request's turn is
    // over.
    obs->add_rule(FakeObsRule("SaveReplayBuffer", FakeObsFault::delayed(300ms), nullptr, 1));
    ASSERT_TRUE(app.call("simulate_error_event"));
    ASSERT_TRUE(app.wait_events("clip-report-ready", 1));
    obs->on_request({});
    Json entry = app.events("clip-report-ready").at(0);
    EXPECT_EQ(entry["clip_name"], "clip-0.mp4");
    EXPECT_EQ(entry["error"], nullptr);
    EXPECT_EQ(HeadlessDriver::count_with(app.err_lines(), "failed to save replay"), 0u);

    ASSERT_TRUE(app.call("simulate_manual_end"));
    ASSERT_TRUE(app.wait_events("session-report-ready", 1));
    EXPECT_EQ(app.events("session-report-ready").at(0).size(), 1u);
    EXPECT_EQ(app.finish(), 0);
}

// A saved path longer than any file's path can be is refused as the event is read: the save
// fails as usual, its log line gives only the length, and nothing keeps the path.
TEST_F(GameRoad, ASavedPathLongerThanAnyFilesFailsTheSaveAndIsNotKept) {
    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    const std::size_t lengths[] = {PATH_MAX, std::size_t{15} << 20};
    std::size_t failed = 0;
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string dir = user_dir_.string() + "/";
        const std::string path = dir + std::string(length - dir.size() - 4, 'x') + ".mp4";
        obs->add_rule(FakeObsRule(
            "SaveReplayBuffer",
            FakeObsFault::event_first("ReplayBufferSaved", Json{{"savedReplayPath", path}}),
            nullptr, 1));
        ASSERT_TRUE(app.call("simulate_error_event"));
        ++failed;
        ASSERT_TRUE(app.wait_err(
            "[capture] failed to save replay: the response message could not be deserialized",
            failed));
        EXPECT_TRUE(app.wait_err(fmt::format("una ruta de {} bytes", length)));
        auto status = app.call("get_capture_status");
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["ok"], (Json{{"connected", true},
                                         {"last_problem",
                                          "No se pudo guardar el clip: OBS devolvió un error "
                                          "inesperado"}}));
    }
    ASSERT_TRUE(app.call("simulate_manual_end"));
    ASSERT_TRUE(app.wait_events("session-report-ready", 1));
    EXPECT_EQ(app.events("session-report-ready").at(0), Json::array());
    EXPECT_TRUE(app.events("clip-report-ready").empty());
    auto report = app.call("get_last_report");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["ok"], Json::array());
    for (const auto& line : app.err_lines()) {
        EXPECT_LT(line.size(), 1000u);
    }
    for (const auto& line : app.out_lines()) {
        EXPECT_LT(line.size(), 1000u);
    }
    EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameRoad, CommandPathsHoldingANulAreRefusedBeforeUse) {
    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    // Cut at the NUL, each path would name an existing file.
    test::write_file(clips() / "key.txt", "key material");
    test::write_file(tmp_.path() / "key.txt", "key material");
    const std::string clip_name = std::string("key.txt\0.mp4", 12);
    const std::string path = (tmp_.path() / clip_name).string();

    auto saved = app.call("save_clip", {{"clipName", clip_name}});
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["err"], "nombre de clip no válido: " + clip_name);
    EXPECT_FALSE(fs::exists(videos_ / "Corvantiquell" / "key.txt"));

    auto uploaded = app.call("upload_manual_clip", {{"path", path}});
    ASSERT_TRUE(uploaded);
    EXPECT_EQ((*uploaded)["err"], "el fichero no existe: " + path);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(app.events("clip-report-ready").empty());
    EXPECT_EQ(app.finish(), 0);
}

TEST_F(GameRoad, MessagesOverTheReadersBoundsNeitherEndTheProgramNorSwellIt) {
    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", 1, 30s));

    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    std::string wide = "[";
    while (wide.size() < (std::size_t{60} << 20)) {
        wide += "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},";
    }
    wide += "{}]";
    const std::string* const huge[] = {&deep, &wide};
    for (const std::string* data : huge) {
        obs->send_raw(R"({"op":5,"d":{"eventType":"Huge","eventIntent":1,"eventData":)" + *data +
                      "}}");
        obs->send_raw(R"({"op":7,"d":{"requestType":"GetSceneList","requestId":"999999",)"
                      R"("requestStatus":{"result":true,"code":100},"responseData":)" +
                      *data + "}}");
    }
    // The detector's next requests are answered: it asks for a screenshot only after the
    // scene's answer arrived.
    const auto shots = obs->requests_of("GetSourceScreenshot").size();
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", shots + 2, 30s));
    auto status = app.call("get_capture_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"]["connected"], true);
    auto peak = test::peak_resident_mib(app.pid());
    ASSERT_TRUE(peak);
    if (test::kResidentSizeMeaningful) {
        // What reading one message may take (320 MiB) besides the program's own memory.
        EXPECT_LT(*peak, 384.0);
    }
    EXPECT_EQ(app.finish(), 0);
}

// Large messages of every shape, sent during a session as events (one or several in a row
// 1.5 s apart), as the answer to one of the detector's screenshot requests or as the arguments
// of command lines: reading them keeps the program within one bound, 3 s and 10 s after they
// were read its memory is back near its size before them, and the same connection still
// answers the detector's requests.
enum class Road { Event, Answer, CommandLine };

using Shape = std::string (*)(std::size_t bytes);  // a message's data, about `bytes` long
using test::big_integers;
using test::empty_objects;
using test::escaped_texts;
using test::floats;
using test::long_texts;
using test::one_text;
using test::zeros;

struct DenseMessages {
    const char* what;
    std::vector<Shape> shapes;  // one message of each, in this order
    std::size_t mib;
    Road road;
};

std::ostream& operator<<(std::ostream& out, const DenseMessages& c) {
    return out << c.what;
}

class DenseMessagesRoad : public GameRoad, public ::testing::WithParamInterface<DenseMessages> {};

TEST_P(DenseMessagesRoad, StayWithinTheBoundAndGiveTheirMemoryBack) {
    const DenseMessages& c = GetParam();
    auto obs = start_obs();
    HeadlessDriver app(env(obs->port()));
    ASSERT_TRUE(app.wait_out("[capture] connected to OBS"));
    ASSERT_TRUE(app.call("simulate_match_start"));
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", 2, 30s));
    auto before = test::resident_mib(app.pid());
    ASSERT_TRUE(before);

    // The detector asks for its next screenshot only once the last one was answered (or its
    // wait ended), and the messages of the connection are read in order: a request made after
    // the large events were sent is answered after them, and the next request follows their
    // reading; so does the request after the last one answered with a large message. One more
    // covers a request already on its way when they were counted.
    std::vector<std::string> data;
    for (Shape shape : c.shapes) {
        data.push_back(shape(c.mib << 20));
    }
    std::size_t shots = 0;
    if (c.road == Road::Answer) {
        shots = obs->requests_of("GetSourceScreenshot").size();
        for (std::string& answer : data) {
            obs->add_rule(FakeObsRule("GetSourceScreenshot",
                                      FakeObsFault::raw_answer(std::move(answer)), nullptr, 1));
        }
    } else if (c.road == Road::Event) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(1500ms);
            }
            obs->send_raw(test::obs_event_of(data[i]));
        }
        shots = obs->requests_of("GetSourceScreenshot").size();
    } else {
        // Each line is answered once, whatever else is in flight when it is read: with the
        // command's value, or refused whole for its memory (as too large even alone: a line
        // that fits alone waits for room, never refused for the others'). No line has an id, so
        // each answer has none either.
        const std::string refused =
            R"("err":"línea de orden no válida: ocupa más de 160 MiB en memoria")";
        auto answers = [&] {
            std::size_t n = 0;
            for (const std::string& line : app.channel_lines()) {
                n += line.starts_with(R"({"id":null,)") ? 1 : 0;
            }
            return n;
        };
        auto answered = [&] {
            std::size_t n = 0;
            for (const std::string& line : app.channel_lines()) {
                if (line.starts_with(R"({"id":null,)") &&
                    (line.find(R"("ok":{)") != std::string::npos ||
                     line.find(refused) != std::string::npos)) {
                    ++n;
                }
            }
            return n;
        };
        for (const std::string& arg : data) {
            app.send_raw(R"({"cmd":"get_capture_status","args":{"data":)" + arg + "}}\n");
        }
        const auto until = std::chrono::steady_clock::now() + test::scaled(60s);
        while (answers() < data.size() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(answers(), data.size()) << ::testing::PrintToString(app.channel_lines());
        EXPECT_EQ(answered(), data.size()) << ::testing::PrintToString(app.channel_lines());
        shots = obs->requests_of("GetSourceScreenshot").size();
    }
    // An answer over the reader's bounds is lost: its request waits until its time limit.
    const auto limit = 60s + 30s * c.shapes.size();
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", shots + 2 + c.shapes.size(), limit));
    std::this_thread::sleep_for(3s);
    auto after_3s = test::resident_mib(app.pid());
    std::this_thread::sleep_for(7s);
    auto after_10s = test::resident_mib(app.pid());
    auto peak = test::peak_resident_mib(app.pid());
    ASSERT_TRUE(after_3s && after_10s && peak);
    std::printf(
        "[figures] %s: before %.1f MiB, peak %.1f MiB, 3 s after %.1f MiB, 10 s after "
        "%.1f MiB\n",
        c.what, *before, *peak, *after_3s, *after_10s);
    if (test::kResidentSizeMeaningful) {
        EXPECT_LT(*peak, 384.0);
        // What a large message or line took goes back to the system once it is let go: the
        // allocator hands freed pages back as they age, and the threads' caches keep at most one
        // block of each size.
        EXPECT_LT(*after_3s, *before + 16.0);
        EXPECT_LT(*after_10s, *before + 16.0);
    }

    // The same connection still serves the detector.
    const auto later_shots = obs->requests_of("GetSourceScreenshot").size();
    ASSERT_TRUE(obs->wait_for_requests("GetSourceScreenshot", later_shots + 2, 30s));
    auto status = app.call("get_capture_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"]["connected"], true);
    EXPECT_EQ(obs->identified_count(), 1u);
    EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DenseMessagesRoad,
    ::testing::Values(
        DenseMessages{"EmptyObjects", {empty_objects}, 15, Road::Event},
        DenseMessages{"FourEmptyObjectsInARow",
                      {empty_objects, empty_objects, empty_objects, empty_objects},
                      15,
                      Road::Event},
        DenseMessages{"FourZerosInARow", {zeros, zeros, zeros, zeros}, 15, Road::Event},
        DenseMessages{"OneText", {one_text}, 15, Road::Event},
        DenseMessages{"OneTextAnswer", {one_text}, 15, Road::Answer},
        DenseMessages{"Zeros15", {zeros}, 15, Road::Event},
        DenseMessages{"Zeros60", {zeros}, 60, Road::Event},
        DenseMessages{"Zeros15Answer", {zeros}, 15, Road::Answer},
        DenseMessages{"Zeros60Answer", {zeros}, 60, Road::Answer},
        DenseMessages{"BigIntegers15", {big_integers}, 15, Road::Event},
        DenseMessages{"BigIntegers60", {big_integers}, 60, Road::Event},
        DenseMessages{"BigIntegers15Answer", {big_integers}, 15, Road::Answer},
        DenseMessages{"BigIntegers60Answer", {big_integers}, 60, Road::Answer},
        DenseMessages{"Floats15", {floats}, 15, Road::Event},
        DenseMessages{"Floats60", {floats}, 60, Road::Event},
        DenseMessages{"Floats15Answer", {floats}, 15, Road::Answer},
        DenseMessages{"Floats60Answer", {floats}, 60, Road::Answer},
        DenseMessages{"EscapedTexts15", {escaped_texts}, 15, Road::Event},
        DenseMessages{"EscapedTexts60", {escaped_texts}, 60, Road::Event},
        DenseMessages{"EscapedTexts15Answer", {escaped_texts}, 15, Road::Answer},
        DenseMessages{"EscapedTexts60Answer", {escaped_texts}, 60, Road::Answer},
        DenseMessages{"LongTexts15", {long_texts}, 15, Road::Event},
        DenseMessages{"LongTexts60", {long_texts}, 60, Road::Event},
        DenseMessages{"LongTexts15Answer", {long_texts}, 15, Road::Answer},
        DenseMessages{"LongTexts60Answer", {long_texts}, 60, Road::Answer},
        // What one shape leaves behind must not change how the next one's memory goes back.
        DenseMessages{"EveryShapeInARow",
                      {big_integers, escaped_texts, floats, long_texts, one_text, zeros},
                      15,
                      Road::Event},
        DenseMessages{"EveryShapeInARowAnswers",
                      {big_integers, escaped_texts, floats, long_texts, one_text, zeros},
                      15,
                      Road::Answer},
        // A command line holds at most 16 MiB.
        DenseMessages{"EmptyObjectsLine", {empty_objects}, 15, Road::CommandLine},
        DenseMessages{"ZerosLine", {zeros}, 15, Road::CommandLine},
        DenseMessages{"OneTextLine", {one_text}, 15, Road::CommandLine},
        DenseMessages{
            "EveryShapeInARowLines",
            {big_integers, empty_objects, escaped_texts, floats, long_texts, one_text, zeros},
            15,
            Road::CommandLine}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace cq
