#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace cq {

// The detector's rising-edge rule: a clip is asked for once per run of matching frames, and
// only when the run starts at least the quiet time after the previous run ended. Time comes in
// from the caller's monotonic clock, so the rule itself never reads a clock.
class DetectorEdge {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kQuietTime = std::chrono::seconds(20);

    // One whole tick: the session as read this tick (active flag and session number), the
    // scored frame's hit (nullopt when no frame was scored: no session, no connection or a
    // failed screenshot) and the tick's time. Returns true when the clip must be saved.
    bool on_tick(bool active, std::uint64_t session_count, std::optional<bool> hit,
                 Clock::time_point now);

    // The two halves of on_tick, for callers that act between them.
    void observe_session(std::uint64_t session_count);  // a new number resets the state
    bool on_scored_frame(bool hit, Clock::time_point now);

    bool latch() const { return latch_; }
    std::optional<Clock::time_point> quiet_start() const { return quiet_start_; }
    std::uint64_t session_seen() const { return session_seen_; }

  private:
    Clock::duration quiet_time_ = kQuietTime;
    std::optional<Clock::time_point> quiet_start_;
    bool latch_ = false;
    std::uint64_t session_seen_ = 0;
};

}  // namespace cq
