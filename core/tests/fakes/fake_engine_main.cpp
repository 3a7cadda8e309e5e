// Stands in for the packaged engine in tests. The test's packaged folder holds
// bin/64bit/cqengine.exe as a wrapper that execs this program, so it runs with the pid the
// program stored and in the copy's bin/64bit folder (its working folder), from which it finds
// the copy:
//   config/obs-studio/plugin_config/obs-websocket/config.json  port and password it serves with
//   fake-engine.json           optional script: {"ignore_close": bool, "windows": bool,
//                              "never_listen": bool, "profile": "32.2.1",
//                              "listen_delay_ms": N, "map_delay_ms": N (from the start),
//                              "rules": [{"request": TYPE, "fault": CLI-FORM, "match": {..},
//                                         "times": N}]}
//   fake-engine-profile.json   the "profile": RecRB set over the connection takes effect only
//                              at the next start, as in OBS
//   fake-engine-runs.jsonl     one line per start: {"pid", "cwd", "argv"}
//   fake-engine-requests.jsonl one line per request: {"pid", "type", "data"}
// It maps one X11 window carrying _NET_WM_PID when a display exists and quits on
// WM_DELETE_WINDOW unless told to ignore it.
#include "fakes/fake_engine_window.hpp"
#include "fakes/fake_obs.hpp"
#include "json/json.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using cq::Json;

namespace {

Json read_json(const fs::path& p, Json fallback) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return fallback;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    return Json::parse(text.data(), text.data() + text.size(), nullptr, false);
}

void append_line(const fs::path& p, const Json& record) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << record.dump() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path cwd = fs::current_path();
    const fs::path copy = (cwd / ".." / "..").lexically_normal();
    const pid_t pid = getpid();

    Json run = {{"pid", pid}, {"cwd", cwd.string()}, {"argv", Json::array()}};
    for (int i = 1; i < argc; ++i) {
        run["argv"].push_back(argv[i]);
    }
    append_line(copy / "fake-engine-runs.jsonl", run);

    Json config = read_json(
        copy / "config" / "obs-studio" / "plugin_config" / "obs-websocket" / "config.json",
        Json::object());
    Json script = read_json(copy / "fake-engine.json", Json::object());
    const fs::path profile_file = copy / "fake-engine-profile.json";
    Json profile = read_json(profile_file, Json::object());

    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    auto request_quit = [&] {
        std::lock_guard lk(mu);
        quit = true;
        cv.notify_all();
    };

    std::optional<cq::test::FakeObs> obs;
    auto listen = [&]() -> bool {
        cq::test::FakeObsOptions options;
        options.port = static_cast<std::uint16_t>(config.value("server_port", 4460));
        if (config.value("auth_required", true)) {
            options.password = config.value("server_password", std::string());
        }
        options.profile = cq::test::parse_fake_obs_profile(script.value("profile", "32.2.1"))
                              .value_or(cq::test::FakeObsProfile::Obs32);
        options.replay_buffer_available = profile.value("RecRB", std::string()) == "true";
        for (const Json& r : script.value("rules", Json::array())) {
            auto fault = cq::test::parse_fake_obs_fault(r.value("fault", std::string()));
            if (!fault) {
                std::fprintf(stderr, "fake-engine: bad fault %s\n", r.dump().c_str());
                return false;
            }
            options.rules.push_back(cq::test::FakeObsRule{r.value("request", std::string()), *fault,
                                                          r.value("match", Json()),
                                                          r.value("times", -1)});
        }
        obs.emplace(options);
        obs->on_request([&](const cq::test::FakeObsRequest& req) {
            append_line(copy / "fake-engine-requests.jsonl",
                        Json{{"pid", pid}, {"type", req.request_type}, {"data", req.request_data}});
            const Json& d = req.request_data;
            if (req.request_type == "SetProfileParameter" && d.is_object() &&
                d.value("parameterCategory", "") == "SimpleOutput" &&
                d.value("parameterName", "") == "RecRB") {
                Json next = read_json(profile_file, Json::object());
                next["RecRB"] = d.value("parameterValue", "");
                std::ofstream(profile_file, std::ios::binary | std::ios::trunc) << next.dump();
            }
        });
        return true;
    };
    std::optional<cq::test::FakeEngineWindows> windows;
    auto map_windows = [&] {
        windows.emplace(1, 0, script.value("ignore_close", false), request_quit);
    };

    // Listening and mapping the window happen after their delays, in the order these give.
    using std::chrono::milliseconds;
    const milliseconds listen_delay{script.value("listen_delay_ms", 0)};
    const milliseconds map_delay{script.value("map_delay_ms", 0)};
    const bool listens = !script.value("never_listen", false);
    const bool maps = script.value("windows", true);
    const auto started = std::chrono::steady_clock::now();
    auto listen_step = [&] { return !listens || listen(); };
    auto map_step = [&] {
        if (maps) {
            map_windows();
        }
        return true;
    };
    const bool listen_first = listen_delay <= map_delay;
    for (int i = 0; i < 2; ++i) {
        bool listening_now = (i == 0) == listen_first;
        std::this_thread::sleep_until(started + (listening_now ? listen_delay : map_delay));
        if (!(listening_now ? listen_step() : map_step())) {
            return 2;
        }
    }

    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return quit; });
    lk.unlock();
    if (obs) {
        obs->shutdown();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}
