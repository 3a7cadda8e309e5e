#pragma once

#include "state/session_state.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cq {

// What the session state machine is fed.
enum class SessionEvent { MatchStart, ErrorEvent, GameExited, ManualEnd };

// What the machine asks the capture side to do.
struct StartOBSSession {
    bool operator==(const StartOBSSession&) const = default;
};
struct SaveReplay {
    bool operator==(const SaveReplay&) const = default;
};
struct CloseSession {
    std::string session_id;  // the ended session's identifier
    // The ended session's number: its uploads are awaited under it even when another session
    // has started by the time the close runs.
    std::uint64_t session_number = 0;
    bool operator==(const CloseSession&) const = default;
};
using Action = std::variant<StartOBSSession, SaveReplay, CloseSession>;

// One step of the machine. The caller holds the `session_state` lock for the call and runs the
// returned actions (at most one) only after releasing it. `pending_clips` is never touched.
std::vector<Action> handle_session_event(SessionState& state, SessionEvent event);

}  // namespace cq
