// Load of the headless program while a session is active: the fake OBS (as the user's own OBS)
// answers every screenshot request at once, as OBS does, with the real OBS screenshot of the
// fixtures (960 x 540, about 1 MB, no death in it), so the detector asks, decodes and scores a
// frame on every tick and nothing else happens. Prints the screenshots taken per second beside
// the program's average CPU use over the window (percent of one core, from /proc/PID/stat) and
// its minor page faults per second and its peak and current resident memory (VmHWM, VmRSS), with
// the goals; with floods, also its resident memory 10 s after they stop. Figures only: nothing is
// asserted.
//
//   build/bench/bench_headless_session_load [--without-phys] [--beside-defaults]
//       [--flood-events N] [--flood-text N] [--headless PATH] [SECONDS]    (20 s by default)
//
// --without-phys serves the screenshot with its pHYs chunk left out (what a PNG road that
// takes only the critical chunks would see). --beside-defaults runs the same session a second
// time with the allocator left to its defaults: the same program built on the C library's
// allocator, with none of its settings.
// --flood-events N has the fake OBS send, besides, N events a second of 0.6 MiB of empty arrays
// (each builds a value of over 8 MiB); --flood-text N, N events a second of one 9 MiB text.
// --headless runs another build's headless program instead of this build's.
#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "fixtures/headless_session.hpp"
#include "fixtures/obs_fixture.hpp"
#include "support/dense_shapes.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCpuGoalPercent = 2.0;
constexpr double kShotsGoalPerSecond = 1.8;
constexpr double kMemoryGoalMiB = 40.0;

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

struct Figures {
    double wall = 0;
    double pace = 0;  // screenshots per second
    std::size_t shots = 0;
    double cpu = 0;     // percent of one core
    double faults = 0;  // minor page faults per second
    double peak = 0;
    double now = 0;
    double idle = 0;   // resident before the floods
    double after = 0;  // resident 10 s after they stopped; 0 without floods
};

// What the fake OBS sends besides the screenshots' answers, and which program runs.
struct Load {
    double dense_per_second = 0;
    double text_per_second = 0;
    std::string program;  // empty: this build's
};

// An event of empty arrays, 0.6 MiB of text.
std::string dense_event() {
    return cq::test::obs_event_of(cq::test::array_of("[]", (std::size_t{6} << 20) / 10));
}

std::string text_event() {
    return cq::test::obs_event_of(cq::test::one_text(std::size_t{9} << 20));
}

// Sends `event` to every identified client `per_second` times a second, on a pace of its own,
// until destroyed.
class Flood {
  public:
    Flood(cq::test::FakeObs& obs, std::string event, double per_second) {
        if (per_second <= 0) {
            return;
        }
        thread_ = std::jthread([&obs, event = std::move(event), per_second](std::stop_token stop) {
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / per_second));
            auto next = Clock::now();
            while (!stop.stop_requested()) {
                obs.send_raw(event);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }

    void stop() { thread_ = {}; }

  private:
    std::jthread thread_;
};

// One session of `seconds` against a fresh fake OBS.
std::optional<Figures> run_session(const std::vector<std::uint8_t>& png, double seconds,
                                   const Load& load) {
    cq::bench::ActiveSession session(png, load.program);
    if (!session.start()) {
        return std::nullopt;
    }
    auto& obs = session.obs;
    auto& app = session.app;

    const auto idle = cq::test::resident_mib(app.pid());
    Flood dense(obs, dense_event(), load.dense_per_second);
    Flood text(obs, text_event(), load.text_per_second);
    const pid_t pid = app.pid();
    const auto shots_before = obs.requests_of("GetSourceScreenshot").size();
    const auto before = cq::bench::process_usage(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = cq::bench::process_usage(pid);
    Figures f;
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.shots = obs.requests_of("GetSourceScreenshot").size() - shots_before;
    const auto peak = cq::test::peak_resident_mib(pid);
    const auto now = cq::test::resident_mib(pid);
    if (!idle || !before || !after || !peak || !now) {
        std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(pid));
        return std::nullopt;
    }
    f.cpu = (after->cpu_seconds - before->cpu_seconds) / f.wall * 100.0;
    f.faults = (after->minor_faults - before->minor_faults) / f.wall;
    f.pace = static_cast<double>(f.shots) / f.wall;
    f.peak = *peak;
    f.now = *now;
    f.idle = *idle;
    dense.stop();
    text.stop();
    if (load.dense_per_second > 0 || load.text_per_second > 0) {
        // What the floods held goes back as it ages.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        f.after = cq::test::resident_mib(pid).value_or(0);
    }

    auto code = app.finish();
    if (code != 0) {
        std::fprintf(stderr, "the headless program ended with %s\n",
                     code ? std::to_string(*code).c_str() : "no exit in time");
    }
    return f;
}

void print(const char* title, const Figures& f) {
    std::printf("%s\n", title);
    std::printf("  screenshots  %6.2f per second (%zu)   goal: at least %.1f    %s\n", f.pace,
                f.shots, kShotsGoalPerSecond, verdict(f.pace >= kShotsGoalPerSecond));
    std::printf("  CPU          %6.2f %% of one core   goal: at most %.0f %%    %s\n", f.cpu,
                kCpuGoalPercent, verdict(f.cpu <= kCpuGoalPercent));
    std::printf("  page faults  %6.0f minor per second\n", f.faults);
    std::printf(
        "  resident     %6.1f MiB peak (VmHWM), %.1f MiB now (VmRSS)   goal: at most "
        "%.0f MiB    %s\n",
        f.peak, f.now, kMemoryGoalMiB, verdict(f.peak <= kMemoryGoalMiB));
    if (f.after > 0) {
        std::printf("  10 s after   %6.1f MiB (VmRSS), %.1f MiB before the floods\n", f.after,
                    f.idle);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    bool without_phys = false;
    bool beside_defaults = false;
    Load load;
    auto number = [](const char* text, double& out) {
        char* end = nullptr;
        out = std::strtod(text, &end);
        return !*end && out > 0;
    };
    bool usable = true;
    int arg = 1;
    for (; usable && arg < argc && std::string_view(argv[arg]).starts_with("--"); ++arg) {
        const std::string_view flag = argv[arg];
        const bool valued = arg + 1 < argc;
        if (flag == "--without-phys") {
            without_phys = true;
        } else if (flag == "--beside-defaults") {
            beside_defaults = true;
        } else if (flag == "--flood-events" && valued) {
            usable = number(argv[++arg], load.dense_per_second);
        } else if (flag == "--flood-text" && valued) {
            usable = number(argv[++arg], load.text_per_second);
        } else if (flag == "--headless" && valued) {
            load.program = argv[++arg];
        } else {
            usable = false;
        }
    }
    if (usable && arg < argc) {
        usable = number(argv[arg++], seconds) && arg == argc;
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: %s [--without-phys] [--beside-defaults] [--flood-events N] "
                     "[--flood-text N] [--headless PATH] [SECONDS]\n",
                     argv[0]);
        return 2;
    }

    auto png = cq::bench::obs_screenshot_fixture();
    if (without_phys) {
        png = cq::bench::without_chunk(png, "pHYs");
    }
    std::printf("headless session load over %.0f s: OBS screenshot, 960 x 540 PNG of %zu bytes%s\n",
                seconds, png.size(), without_phys ? " (pHYs left out)" : "");
    if (load.dense_per_second > 0 || load.text_per_second > 0) {
        std::printf(
            "  besides, %g events a second of 0.6 MiB of empty arrays and %g of a 9 MiB "
            "text\n",
            load.dense_per_second, load.text_per_second);
    }
    if (!load.program.empty()) {
        std::printf("  program: %s\n", load.program.c_str());
    }
    auto own = run_session(png, seconds, load);
    if (!own) {
        return 1;
    }
    print(beside_defaults ? "the program's own allocator settings:" : "the session:", *own);
    if (beside_defaults) {
        Load system = load;
        system.program = CQ_SYSTEM_ALLOCATOR_HEADLESS;
        auto defaults = run_session(png, seconds, system);
        if (!defaults) {
            return 1;
        }
        print("the allocator's defaults:", *defaults);
    }
    return 0;
}
