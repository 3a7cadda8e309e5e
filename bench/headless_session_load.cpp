// Load of the headless program while a session is active: the fake OBS (as the user's own OBS)
// answers every screenshot request at once, as OBS does, with the real OBS screenshot of the
// fixtures (960 x 540, about 1 MB, no death in it), so the detector asks, decodes and scores a
// frame on every tick and nothing else happens. Prints the screenshots taken per second beside
// the program's average CPU use over the window (percent of one core, from /proc/PID/stat) and
// its peak and current resident memory (VmHWM, VmRSS), with the goals. Figures only: nothing is
// asserted.
//
//   build/bench/bench_headless_session_load [--without-phys] [SECONDS]   (20 by default)
//
// --without-phys serves the screenshot with its pHYs chunk left out (what a PNG road that
// takes only the critical chunks would see).
#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "fixtures/obs_fixture.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCpuGoalPercent = 2.0;
constexpr double kShotsGoalPerSecond = 1.8;
constexpr double kMemoryGoalMiB = 40.0;

// utime + stime of the whole process (every thread), in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The command name may hold spaces: the fields that follow start after its last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // state (3) .. cmajflt (12) come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) {
        fields >> skip;
    }
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) {
        return std::nullopt;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> status_mib(pid_t pid, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(key.size())) / 1024.0;  // kB
        }
    }
    return std::nullopt;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    bool without_phys = false;
    int arg = 1;
    if (arg < argc && std::string_view(argv[arg]) == "--without-phys") {
        without_phys = true;
        ++arg;
    }
    if (arg < argc) {
        char* end = nullptr;
        seconds = std::strtod(argv[arg++], &end);
        if (*end || !(seconds > 0) || arg < argc) {
            std::fprintf(stderr, "usage: %s [--without-phys] [SECONDS]\n", argv[0]);
            return 2;
        }
    }

    cq::test::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path records = tmp.path() / "user-recordings";
    fs::create_directories(data / "Corvantiquell");
    fs::create_directories(records);
    cq::test::write_file(data / "Corvantiquell" / "session.json",
                         R"({"access_token":"tok-1","refresh_token":"ref-1"})");

    // Nothing should reach the backend during the window; the fake keeps any stray call local.
    cq::test::FakeBackend backend;
    cq::test::FakeObsOptions options;
    options.record_directory = records.string();
    cq::test::FakeObs obs(options);
    // The fake sends each answer as one WebSocket frame, as OBS does.
    auto png = cq::bench::obs_screenshot_fixture();
    if (without_phys) {
        png = cq::bench::without_chunk(png, "pHYs");
    }
    obs.set_screenshot(std::string(png.begin(), png.end()));

    cq::test::HeadlessDriver app({
        "CORVANTIQUELL_DATA_DIR=" + data.string(),
        "CORVANTIQUELL_VIDEO_DIR=" + (tmp.path() / "videos").string(),
        "CORVANTIQUELL_API_URL=" + backend.base_url(),
        "CORVANTIQUELL_AUTH_URL=" + backend.base_url(),
        "OBS_WS_HOST=127.0.0.1",
        "OBS_WS_PORT=" + std::to_string(obs.port()),
    });
    if (!app.wait_out("[capture] connected to OBS")) {
        std::fprintf(stderr, "the headless program did not connect to the fake OBS\n");
        return 1;
    }
    auto started = app.call("simulate_match_start");
    if (!started || !started->contains("ok")) {
        std::fprintf(stderr, "simulate_match_start failed: %s\n",
                     started ? started->dump().c_str() : "no reply");
        return 1;
    }
    // Let the first ticks pass before measuring, so start-up work stays out of the average.
    if (!obs.wait_for_requests("GetSourceScreenshot", 2, 30s)) {
        std::fprintf(stderr, "the detector asked for no screenshot\n");
        return 1;
    }

    const pid_t pid = app.pid();
    const auto shots_before = obs.requests_of("GetSourceScreenshot").size();
    const auto cpu_before = cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto cpu_after = cpu_seconds(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto shots = obs.requests_of("GetSourceScreenshot").size() - shots_before;
    const auto peak = status_mib(pid, "VmHWM:");
    const auto now = status_mib(pid, "VmRSS:");
    if (!cpu_before || !cpu_after || !peak || !now) {
        std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(pid));
        return 1;
    }
    const double cpu = (*cpu_after - *cpu_before) / wall * 100.0;
    const double pace = static_cast<double>(shots) / wall;

    std::printf("headless session load over %.1f s: OBS screenshot, 960 x 540 PNG of %zu bytes%s\n",
                wall, png.size(), without_phys ? " (pHYs left out)" : "");
    std::printf("  screenshots  %6.2f per second (%zu)   goal: at least %.1f    %s\n", pace, shots,
                kShotsGoalPerSecond, verdict(pace >= kShotsGoalPerSecond));
    std::printf("  CPU          %6.2f %% of one core   goal: at most %.0f %%    %s\n", cpu,
                kCpuGoalPercent, verdict(cpu <= kCpuGoalPercent));
    std::printf(
        "  resident     %6.1f MiB peak (VmHWM), %.1f MiB now (VmRSS)   goal: at most "
        "%.0f MiB    %s\n",
        *peak, *now, kMemoryGoalMiB, verdict(*peak <= kMemoryGoalMiB));
    std::fflush(stdout);

    auto code = app.finish();
    if (code != 0) {
        std::fprintf(stderr, "the headless program ended with %s\n",
                     code ? std::to_string(*code).c_str() : "no exit in time");
    }
    return 0;
}
