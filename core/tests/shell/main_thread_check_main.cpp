// Hands functions from worker threads to the GLib main loop through post_to_main, for the
// race check of that hand-over (main_thread_test.cpp).
//
//   main-thread-check ordered   every function reads what its worker wrote before handing it
//                               over; prints "[check] ran N" once all of them ran on this thread
//   main-thread-check racy      one worker also writes, after each hand-over, a value the
//                               function reads: a race the sanitizer must still report

#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWorkers = 4;
constexpr int kEach = 5000;
constexpr int kRacyRounds = 200;

struct Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id main = std::this_thread::get_id();
    int ran = 0;  // touched on the main thread only
    int wrong = 0;
    int expected = 0;
    ~Loop() { g_main_loop_unref(loop); }

    void one_ran(bool right) {
        ++ran;
        wrong += right && std::this_thread::get_id() == main ? 0 : 1;
        if (ran == expected) {
            g_main_loop_quit(loop);
        }
    }
};

[[gnu::noipa]] long read_after_hand_over(const long& shared) {
    return shared;
}
[[gnu::noipa]] void write_after_hand_over(long& shared, long v) {
    shared = v;
}

int ordered(Loop& l) {
    l.expected = kWorkers * kEach;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&l, w] {
            for (int i = 0; i < kEach; ++i) {
                auto value = std::make_unique<long>(long{w} * kEach + i);
                const long want = *value;
                cq::shell::post_to_main(
                    [&l, value = std::move(value), want] { l.one_ran(*value == want); });
            }
        });
    }
    g_main_loop_run(l.loop);
    for (auto& t : workers) {
        t.join();
    }
    std::printf("[check] ran %d, wrong %d\n", l.ran, l.wrong);
    return l.wrong == 0 ? 0 : 1;
}

int racy(Loop& l) {
    l.expected = kRacyRounds;
    long shared = 0;
    std::thread worker([&l, &shared] {
        for (int i = 0; i < kRacyRounds; ++i) {
            cq::shell::post_to_main([&l, &shared] {
                (void)read_after_hand_over(shared);
                l.one_ran(true);
            });
            write_after_hand_over(shared, i);
        }
    });
    g_main_loop_run(l.loop);
    worker.join();
    std::printf("[check] ran %d\n", l.ran);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Loop l;
    if (argc == 2 && std::strcmp(argv[1], "ordered") == 0) {
        return ordered(l);
    }
    if (argc == 2 && std::strcmp(argv[1], "racy") == 0) {
        return racy(l);
    }
    std::fprintf(stderr, "usage: main-thread-check ordered|racy\n");
    return 2;
}
