#include "detector/detector_edge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace cq {
namespace {

using namespace std::chrono_literals;

enum class Frame { Hit, Miss, Failed, Idle };  // Idle: no session active

struct Tick {
    double at_s;
    std::uint64_t session;
    Frame frame;
    bool fires;
};

// Runs ticks every 500 ms from `from` to `to` (inclusive) with the same outcome.
void repeat(std::vector<Tick>& ticks, double from, double to, std::uint64_t session, Frame f) {
    for (double t = from; t <= to + 1e-9; t += 0.5)
        ticks.push_back({t, session, f, false});
}

void run(const char* name, const std::vector<Tick>& ticks) {
    DetectorEdge edge;
    const auto base = DetectorEdge::Clock::time_point{} + 1000h;
    for (const Tick& t : ticks) {
        const auto now = base + std::chrono::duration_cast<DetectorEdge::Clock::duration>(
                                    std::chrono::duration<double>(t.at_s));
        std::optional<bool> hit;
        if (t.frame == Frame::Hit)
            hit = true;
        if (t.frame == Frame::Miss)
            hit = false;
        const bool active = t.frame != Frame::Idle;
        EXPECT_EQ(edge.on_tick(active, t.session, hit, now), t.fires)
            << name << " at " << t.at_s << " s";
    }
}

TEST(DetectorEdge, Timelines) {
    {
        // Consecutive matching frames fire once; the latch holds until a miss.
        std::vector<Tick> t{{0.5, 1, Frame::Hit, true}};
        repeat(t, 1.0, 5.0, 1, Frame::Hit);
        t.push_back({5.5, 1, Frame::Miss, false});
        t.push_back({6.0, 1, Frame::Hit, false});
        run("one run", t);
    }
    {
        // A match, 10 s of misses, another match: no second clip, and the 20 s restart
        // when that second run ends.
        std::vector<Tick> t{{0.0, 1, Frame::Hit, true}};
        repeat(t, 0.5, 10.0, 1, Frame::Miss);
        repeat(t, 10.5, 11.0, 1, Frame::Hit);
        repeat(t, 11.5, 30.5, 1, Frame::Miss);
        t.push_back({31.0, 1, Frame::Hit, false});  // 19.5 s after the second run ended
        repeat(t, 31.5, 51.0, 1, Frame::Miss);
        t.push_back({51.5, 1, Frame::Hit, true});  // exactly 20 s after 31.5
        run("run within the quiet time", t);
    }
    {
        // A match, at least 20 s of misses, a match: a second clip.
        std::vector<Tick> t{{0.0, 1, Frame::Hit, true}};
        repeat(t, 0.5, 20.0, 1, Frame::Miss);
        t.push_back({20.5, 1, Frame::Hit, true});
        run("second clip after the quiet time", t);
    }
    {
        // Failed ticks are neither hits nor misses: the run goes on through them.
        std::vector<Tick> t{{0.0, 1, Frame::Hit, true}};
        repeat(t, 0.5, 30.0, 1, Frame::Failed);
        t.push_back({30.5, 1, Frame::Hit, false});
        // ... and they do not move the quiet start.
        t.push_back({31.0, 1, Frame::Miss, false});
        repeat(t, 31.5, 45.0, 1, Frame::Failed);
        t.push_back({45.5, 1, Frame::Miss, false});
        repeat(t, 46.0, 50.5, 1, Frame::Failed);
        t.push_back({51.0, 1, Frame::Hit, true});  // 20 s after the miss at 31.0
        run("failed ticks", t);
    }
    {
        // In a fresh state the first miss starts the quiet time.
        std::vector<Tick> t;
        repeat(t, 0.0, 9.5, 1, Frame::Miss);
        t.push_back({10.0, 1, Frame::Hit, false});
        t.push_back({10.5, 1, Frame::Miss, false});
        repeat(t, 11.0, 30.0, 1, Frame::Miss);
        t.push_back({30.5, 1, Frame::Hit, true});
        run("first miss starts the quiet time", t);

        std::vector<Tick> u;
        repeat(u, 0.0, 19.5, 1, Frame::Miss);
        u.push_back({20.0, 1, Frame::Hit, true});
        run("first miss, 20 s later a match", u);
    }
    {
        // A new session number resets the state, even in the middle of a matching run.
        std::vector<Tick> t{{0.0, 1, Frame::Hit, true}};
        repeat(t, 0.5, 2.0, 1, Frame::Hit);
        t.push_back({2.5, 2, Frame::Hit, true});
        // Ended session, then the next one: its first matching frame fires at once.
        t.push_back({3.0, 2, Frame::Miss, false});
        repeat(t, 3.5, 5.0, 2, Frame::Idle);
        t.push_back({5.5, 3, Frame::Hit, true});
        // Idle ticks of the same session change nothing.
        repeat(t, 6.0, 30.0, 3, Frame::Idle);
        t.push_back({30.5, 3, Frame::Hit, false});
        run("new session", t);
    }
}

TEST(DetectorEdge, ResetsOnTheTickThatSeesANewNumberEvenWithoutAFrame) {
    DetectorEdge edge;
    const auto t0 = DetectorEdge::Clock::time_point{} + 1000h;
    EXPECT_EQ(edge.session_seen(), 0u);
    EXPECT_TRUE(edge.on_tick(true, 0, true, t0));  // number 0 is the initial one: no reset
    EXPECT_TRUE(edge.latch());
    EXPECT_FALSE(edge.on_tick(false, 4, std::nullopt, t0 + 1s));
    EXPECT_EQ(edge.session_seen(), 4u);
    EXPECT_FALSE(edge.latch());
    EXPECT_FALSE(edge.quiet_start().has_value());
    EXPECT_FALSE(edge.on_tick(true, 4, false, t0 + 2s));
    EXPECT_EQ(edge.quiet_start(), t0 + 2s);
}

}  // namespace
}  // namespace cq
