/*
 * Turns per-tick hit results into single clip requests, and resets all state whenever the session
 * number changes; on_tick checks the session before it looks at the frame's hit.
 */
#include "detector/detector_edge.hpp"

namespace cq {

void DetectorEdge::observe_session(std::uint64_t session_count) {
    if (session_count == session_seen_)
        return;
    quiet_time_ = kQuietTime;
    quiet_start_.reset();
    latch_ = false;
    session_seen_ = session_count;
}

bool DetectorEdge::on_scored_frame(bool hit, Clock::time_point now) {
    if (hit) {
        const bool fire = !latch_ && (!quiet_start_ || now - *quiet_start_ >= quiet_time_);
        latch_ = true;
        return fire;
    }
    // Only the first miss after a run, or the first miss ever, stamps the quiet start, so after a
    // run ends at 0 s, a new run fires only from 20 s on.
    if (latch_ || !quiet_start_) {
        quiet_start_ = now;
    }
    latch_ = false;
    return false;
}

bool DetectorEdge::on_tick(bool active, std::uint64_t session_count, std::optional<bool> hit,
                           Clock::time_point now) {
    observe_session(session_count);
    if (!active || !hit)
        return false;
    return on_scored_frame(*hit, now);
}

}  // namespace cq
