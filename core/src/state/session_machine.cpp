/*
 * Steps the game-session state. An inactive state reacts only to a match start, which opens a
 * session with a fresh id and the next number. An active state saves a replay on an error event,
 * and closes the session on game exit or manual end.
 */
#include "state/session_machine.hpp"

#include "platform/random_uuid.hpp"

#include <utility>

namespace cq {

std::vector<Action> handle_session_event(SessionState& state, SessionEvent event) {
    if (!state.active) {
        if (event != SessionEvent::MatchStart) {
            return {};
        }
        state.active = true;
        state.session_count += 1;
        state.session_id = random_uuid_v4();
        return {StartOBSSession{}};
    }
    switch (event) {
        case SessionEvent::MatchStart:
            // A second start (simulated or real) during a running session is ignored.
            return {};
        case SessionEvent::ErrorEvent:
            return {SaveReplay{}};
        case SessionEvent::GameExited:
        case SessionEvent::ManualEnd: {
            state.active = false;
            // session_count is not reset, so numbers keep rising: from 0, a start gives 1, the
            // close carries 1, and the next session gets 2.
            std::string id = state.session_id ? std::move(*state.session_id) : std::string();
            state.session_id.reset();
            return {CloseSession{std::move(id), state.session_count}};
        }
    }
    return {};
}

}  // namespace cq
