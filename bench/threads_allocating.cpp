// Two threads allocating at once against one alone, on the programs' own allocator: each
// thread reads a 1 MiB JSON text of small objects with the command lines' reader (a value of
// many small blocks, then released), over and over. Prints the median time of one read alone
// and with a second thread reading beside it, and their ratio beside the goal of 1.5: an
// allocator with one lock for every thread makes the second thread wait for the first.
// Figures only: nothing is asserted.
//
//   build/bench/bench_threads_allocating [ROUNDS]    (5 by default)
#include "json/bounded_parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadsPerRound = 20;
constexpr double kGoalRatio = 1.5;

// About 1 MiB of small objects, as a scene list or a page's records are.
std::string small_objects() {
    std::string text = "[";
    for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) {
        text += fmt::format(R"({}{{"id":{},"name":"escena {}","visible":true,"tags":["a","b"]}})",
                            i == 0 ? "" : ",", i, i);
    }
    return text + "]";
}

// The time of each of `kReadsPerRound` reads of `text`, in milliseconds.
std::vector<double> read_times(const std::string& text) {
    std::vector<double> times;
    for (int i = 0; i < kReadsPerRound; ++i) {
        const auto t0 = Clock::now();
        auto value = cq::json::parse_json_bounded(text);
        if (!value || value->too_large) {
            std::fprintf(stderr, "the text was not read\n");
            std::exit(1);
        }
        value->value = nullptr;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return times;
}

// The reads of `threads` threads reading at once.
std::vector<double> read_at_once(const std::string& text, int threads) {
    std::vector<std::vector<double>> each(static_cast<std::size_t>(threads));
    {
        std::vector<std::jthread> readers;
        for (auto& times : each) {
            readers.emplace_back([&text, &times] { times = read_times(text); });
        }
    }
    std::vector<double> all;
    for (const auto& times : each) {
        all.insert(all.end(), times.begin(), times.end());
    }
    return all;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 2 || (argc == 2 && (rounds = std::atoi(argv[1])) <= 0)) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string text = small_objects();
    // Alone and two at once by turns, so that the machine's other load weighs on both alike.
    std::vector<double> alone;
    std::vector<double> two;
    read_times(text);
    for (int r = 0; r < rounds; ++r) {
        auto a = read_at_once(text, 1);
        alone.insert(alone.end(), a.begin(), a.end());
        auto b = read_at_once(text, 2);
        two.insert(two.end(), b.begin(), b.end());
    }
    const double one_alone = median(alone);
    const double one_of_two = median(two);
    const double ratio = one_of_two / one_alone;
    std::printf("threads allocating: reads of a %.1f MiB JSON text of small objects\n",
                static_cast<double>(text.size()) / (1 << 20));
    std::printf("  one thread alone      %7.2f ms a read (median of %zu)\n", one_alone,
                alone.size());
    std::printf("  two threads at once   %7.2f ms a read (median of %zu)\n", one_of_two,
                two.size());
    std::printf("  ratio                 %7.2f   goal: at most %.1f    %s\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "MISSED");
    return 0;
}
