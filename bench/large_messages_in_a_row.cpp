// Large messages in a row from the user's own OBS while a session is active (the session of
// bench_headless_session_load: every screenshot request answered at once with the real OBS
// screenshot). The messages are events of every shape of large value (support/dense_shapes.hpp),
// taken in turn:
//
//   paced    8 MiB messages, one every 50 to 150 ms, for 60 s
//   six      six 16 MiB messages, one of each shape, without a pause
//   stream   3 to 16 MiB messages without a pause for 40 s, then 40 s of idle
//
// "Without a pause": each message is sent as soon as the last one has been written whole to the
// program's socket. Prints, for the program: the screenshots taken per second and its CPU use
// (percent of one core and milliseconds a message) while the messages come, its peak resident
// memory (VmHWM), and its resident memory before them and 10 s after the last one (and 40 s
// after, for stream). Figures only: nothing is asserted.
//
//   build/bench/bench_large_messages_in_a_row [--headless PATH] paced|six|stream
//
// --headless runs another build's headless program instead of this build's.
#include "fixtures/headless_session.hpp"
#include "fixtures/obs_fixture.hpp"
#include "support/dense_shapes.hpp"
#include "support/resident_memory.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Shape = std::string (*)(std::size_t bytes);

constexpr Shape kShapes[] = {cq::test::big_integers, cq::test::escaped_texts, cq::test::floats,
                             cq::test::long_texts,   cq::test::one_text,      cq::test::zeros};

struct Pattern {
    std::vector<std::size_t> mib;                         // the messages' sizes to draw from
    std::chrono::milliseconds least_gap{0}, most_gap{0};  // between sends; 0: without a pause
    std::chrono::seconds length{0};                       // 0: one message of each shape
    std::chrono::seconds idle{10};                        // the longest wait after the last one
};

std::optional<Pattern> pattern_of(std::string_view name) {
    if (name == "paced") {
        return Pattern{{8}, 50ms, 150ms, 60s, 10s};
    }
    if (name == "six") {
        return Pattern{{16}, 0ms, 0ms, 0s, 10s};
    }
    if (name == "stream") {
        return Pattern{{3, 6, 9, 12, 16}, 0ms, 0ms, 40s, 40s};
    }
    return std::nullopt;
}

double cpu_seconds(pid_t pid) {
    auto usage = cq::bench::process_usage(pid);
    return usage ? usage->cpu_seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    int arg = 1;
    if (arg + 1 < argc && std::string_view(argv[arg]) == "--headless") {
        program = argv[arg + 1];
        arg += 2;
    }
    auto pattern = arg + 1 == argc ? pattern_of(argv[arg]) : std::nullopt;
    if (!pattern) {
        std::fprintf(stderr, "usage: %s [--headless PATH] paced|six|stream\n", argv[0]);
        return 2;
    }

    // Every message is made before the session starts, so none is built while it is measured.
    std::vector<std::string> messages;
    for (std::size_t mib : pattern->mib) {
        for (Shape shape : kShapes) {
            messages.push_back(cq::test::obs_event_of(shape(mib << 20)));
        }
    }
    std::printf("large messages in a row: %s\n", argv[arg]);
    if (!program.empty()) {
        std::printf("  program: %s\n", program.c_str());
    }

    cq::bench::ActiveSession session(cq::bench::obs_screenshot_fixture(), program);
    if (!session.start()) {
        return 1;
    }
    auto& obs = session.obs;
    const pid_t pid = session.app.pid();
    const auto idle = cq::test::resident_mib(pid);

    std::mt19937 random(1);
    std::uniform_int_distribution<std::size_t> pick(0, messages.size() - 1);
    std::uniform_int_distribution<long> gap(pattern->least_gap.count(), pattern->most_gap.count());
    const bool paced = pattern->most_gap > 0ms;

    const auto shots_before = session.shots();
    const double cpu_before = cpu_seconds(pid);
    const auto t0 = Clock::now();
    const std::size_t written_before = obs.written_count();
    std::size_t sent = 0;
    auto next = t0;
    for (;;) {
        const bool done = pattern->length > 0s ? Clock::now() - t0 >= pattern->length
                                               : sent == std::size(kShapes);
        if (done) {
            break;
        }
        // In turn when one of each is sent, drawn otherwise.
        obs.send_raw(messages[pattern->length > 0s ? pick(random) : sent]);
        ++sent;
        if (paced) {
            next += std::chrono::milliseconds(gap(random));
            std::this_thread::sleep_until(next);
        } else if (!obs.wait_for_written(written_before + sent, 120s)) {
            std::fprintf(stderr, "a message was not written within 120 s\n");
            return 1;
        }
    }
    // The last message read: the detector's next answer came after it.
    if (!obs.wait_for_written(written_before + sent, 120s) ||
        !obs.wait_for_requests("GetSourceScreenshot", session.shots() + 2, 120s)) {
        std::fprintf(stderr, "the program stopped reading its connection\n");
        return 1;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(pid) - cpu_before;
    const auto shots = session.shots() - shots_before;
    const auto peak = cq::test::peak_resident_mib(pid);
    std::this_thread::sleep_for(10s);
    const auto after_10s = cq::test::resident_mib(pid);
    std::this_thread::sleep_for(pattern->idle - 10s);
    const auto after_idle = cq::test::resident_mib(pid);
    if (!idle || !peak || !after_10s || !after_idle) {
        std::fprintf(stderr, "cannot read /proc/%d\n", static_cast<int>(pid));
        return 1;
    }
    std::printf("  messages     %zu in %.1f s\n", sent, wall);
    std::printf("  screenshots  %6.2f per second\n", static_cast<double>(shots) / wall);
    std::printf("  CPU          %6.2f %% of one core, %.1f ms a message\n", cpu / wall * 100.0,
                cpu * 1000.0 / static_cast<double>(sent));
    std::printf("  resident     %6.1f MiB peak (VmHWM), %.1f MiB before, %.1f MiB 10 s after",
                *peak, *idle, *after_10s);
    if (pattern->idle > 10s) {
        std::printf(", %.1f MiB %lld s after", *after_idle,
                    static_cast<long long>(pattern->idle.count()));
    }
    std::printf("\n");
    auto code = session.app.finish();
    if (code != 0) {
        std::fprintf(stderr, "the headless program ended with %s\n",
                     code ? std::to_string(*code).c_str() : "no exit in time");
    }
    return 0;
}
