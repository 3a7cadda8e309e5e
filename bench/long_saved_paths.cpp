// What replay saves whose ReplayBufferSaved names a very long path cost the headless program:
// the fake OBS (as the user's own OBS) sends each save's event, with a savedReplayPath of the
// given size, before its answer. Prints the program's resident memory before, its peak, what it
// still holds 10 s after the last save, and its CPU time per save (from /proc/PID/stat, the
// detector's ticks included). Figures only: nothing is asserted.
//
//   build/bench/bench_long_saved_paths [SAVES] [MIB]   (5 saves of 15 MiB by default)
#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "fixtures/headless_session.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double cpu_seconds(pid_t pid) {
    auto use = cq::bench::process_usage(pid);
    return use ? use->cpu_seconds : 0;
}

long number_arg(const char* text, long max) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*end || n < 1 || n > max) {
        std::fprintf(stderr, "usage: bench_long_saved_paths [SAVES] [MIB]\n");
        std::exit(2);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const long saves = argc > 1 ? number_arg(argv[1], 100) : 5;
    const long mib = argc > 2 ? number_arg(argv[2], 60) : 15;
    if (argc > 3) {
        std::fprintf(stderr, "usage: bench_long_saved_paths [SAVES] [MIB]\n");
        return 2;
    }

    cq::bench::SessionHome home;

    cq::test::FakeBackend backend;
    cq::test::FakeObsOptions options;
    options.record_directory = home.records.string();
    cq::test::FakeObs obs(options);
    std::string path = (home.records / "").string();
    path.append((static_cast<std::size_t>(mib) << 20) - path.size() - 4, 'x');
    path += ".mp4";
    obs.add_rule(cq::test::FakeObsRule(
        "SaveReplayBuffer",
        cq::test::FakeObsFault::event_first("ReplayBufferSaved",
                                            cq::Json{{"savedReplayPath", std::move(path)}}),
        nullptr, static_cast<int>(saves)));

    cq::test::HeadlessDriver app(home.env(backend, obs));
    if (!app.wait_out("[capture] connected to OBS")) {
        std::fprintf(stderr, "the headless program did not connect to the fake OBS\n");
        return 1;
    }
    if (!app.call("simulate_match_start")) {
        std::fprintf(stderr, "simulate_match_start had no reply\n");
        return 1;
    }
    obs.wait_for_requests("StartReplayBuffer", 1);
    std::this_thread::sleep_for(2s);
    const double before = cq::test::resident_mib(app.pid()).value_or(0);
    const double cpu_start = cpu_seconds(app.pid());

    // Each save ends as a clip report (the path kept) or as a failed save (the path refused).
    std::size_t ended = 0;
    for (long i = 0; i < saves; ++i) {
        app.call("simulate_error_event");
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            const std::size_t now =
                app.events("clip-report-ready").size() +
                cq::test::HeadlessDriver::count_with(app.err_lines(), "failed to save replay");
            if (now > ended) {
                ended = now;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "save %ld did not end within 120 s\n", i + 1);
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    const double cpu_saves = cpu_seconds(app.pid()) - cpu_start;
    std::this_thread::sleep_for(10s);
    const double after = cq::test::resident_mib(app.pid()).value_or(0);
    const double peak = cq::test::peak_resident_mib(app.pid()).value_or(0);
    const double cpu_all = cpu_seconds(app.pid()) - cpu_start;
    const std::size_t reports = app.events("clip-report-ready").size();
    const std::size_t refused =
        cq::test::HeadlessDriver::count_with(app.err_lines(), "failed to save replay");

    std::printf("%ld saves of a %ld MiB savedReplayPath: %zu clip reports, %zu failed saves\n",
                saves, mib, reports, refused);
    std::printf("resident before %.1f MiB, peak %.1f MiB, 10 s after the last save %.1f MiB\n",
                before, peak, after);
    std::printf("CPU per save %.2f s (%.2f s with the 10 s after)\n",
                cpu_saves / static_cast<double>(saves), cpu_all / static_cast<double>(saves));
    app.finish();
    return 0;
}
