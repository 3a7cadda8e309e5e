// What a very long recording folder from the user's own OBS costs the headless program at the
// hand-over of the folder: the fake OBS answers GetRecordDirectory with "/a/a/…" of the given
// size. Prints the program's peak resident memory, what it still holds 10 s after, its CPU time
// up to the hand-over (from /proc/PID/stat) and the size of the saved folder file. Figures
// only: nothing is asserted.
//
//   build/bench/bench_long_record_dir [MIB] [HEADLESS]   (15 MiB, this build's program)
#include "fakes/fake_backend.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/headless_driver.hpp"
#include "fixtures/headless_session.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 15;
    if (argc > 3 || mib < 1 || mib > 60) {
        std::fprintf(stderr, "usage: bench_long_record_dir [MIB] [HEADLESS]\n");
        return 2;
    }
    cq::bench::SessionHome home;
    cq::test::FakeBackend backend;
    cq::test::FakeObsOptions options;
    while (options.record_directory.size() < (static_cast<std::size_t>(mib) << 20)) {
        options.record_directory += "/a";
    }
    cq::test::FakeObs obs(options);
    cq::test::HeadlessDriver::Options program;
    if (argc > 2) {
        program.program = argv[2];
    }
    cq::test::HeadlessDriver app(home.env(backend, obs), program);
    if (!app.wait_out("[capture] connected to OBS", 1, 120s) ||
        !obs.wait_for_requests("SetRecordDirectory", 1, 120s)) {
        std::fprintf(stderr, "the headless program did not hand the folder over\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const auto use = cq::bench::process_usage(app.pid());
    std::this_thread::sleep_for(10s);
    const double after = cq::test::resident_mib(app.pid()).value_or(0);
    const double peak = cq::test::peak_resident_mib(app.pid()).value_or(0);
    std::error_code ec;
    const auto saved =
        std::filesystem::file_size(home.data / "Corvantiquell" / "obs-record-dir.txt", ec);
    std::printf(
        "a %ld MiB recording folder: peak %.1f MiB, 10 s after %.1f MiB, CPU up to the hand-over "
        "%.2f s, obs-record-dir.txt %s\n",
        mib, peak, after, use ? use->cpu_seconds : 0.0,
        ec ? "not written" : (std::to_string(saved) + " bytes").c_str());
    app.finish();
    return 0;
}
