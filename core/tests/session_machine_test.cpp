/*
 * Tests random_uuid_v4 and format_uuid_v4, which turns 16 bytes into a version-4 UUID string, and
 * handle_session_event, which applies one SessionEvent to a SessionState and returns the actions
 * it asks for. The machine tests build states by hand or with running(), feed events in sequence,
 * and check both the returned actions and the state's fields, since the state carries over from
 * one event to the next.
 */
#include "state/session_machine.hpp"
#include "platform/random_uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace cq {
namespace {

// Lowercase hex in 8-4-4-4-12 groups. The third group starts with 4 for the version, and the
// fourth starts with 8, 9, a or b for the variant.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(RandomUuid, HasVersionAndVariantBitsAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = random_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
        seen.insert(id);
    }
    // A repeated id among the 64 would shrink the set below 64.
    EXPECT_EQ(seen.size(), 64u);
}

// All 0xFF bytes give 4 and b where the fixed bits are, and all zeros give 4 and 8, so the version
// and variant bits are both cleared and set, whatever the bytes hold.
TEST(RandomUuid, SetsBitsOverFixedBytes) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

// An active session with the given id and count and one pending clip, the starting point for
// events that act on a running session.
SessionState running(std::string id, std::uint64_t count) {
    SessionState s;
    s.active = true;
    s.session_id = std::move(id);
    s.session_count = count;
    s.pending_clips = {"/clips/a.mp4"};
    return s;
}

// Every event that must leave the state as it was and return nothing.
TEST(SessionMachine, IgnoredEventsChangeNothing) {
    struct Case {
        bool active;
        SessionEvent event;
    };
    // Error, exit and manual end do nothing with no session running, and a match start does
    // nothing while one is.
    const Case cases[] = {
        {false, SessionEvent::ErrorEvent},
        {false, SessionEvent::GameExited},
        {false, SessionEvent::ManualEnd},
        {true, SessionEvent::MatchStart},
    };
    for (const auto& c : cases) {
        SessionState s = c.active ? running("id-1", 3) : SessionState{};
        // The inactive state gets a nonzero count and a leftover clip, so the checks also show
        // that an ignored event neither resets the count nor clears clips.
        if (!c.active) {
            s.session_count = 5;
            s.pending_clips = {"/clips/left.mp4"};
        }
        SessionState before = s;
        auto actions = handle_session_event(s, c.event);
        EXPECT_TRUE(actions.empty()) << static_cast<int>(c.event);
        EXPECT_EQ(s.active, before.active);
        EXPECT_EQ(s.session_id, before.session_id);
        EXPECT_EQ(s.session_count, before.session_count);
        EXPECT_EQ(s.pending_clips, before.pending_clips);
    }
}

TEST(SessionMachine, ErrorEventWhileRunningAsksForAReplay) {
    SessionState s = running("id-1", 1);
    auto actions = handle_session_event(s, SessionEvent::ErrorEvent);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], Action(SaveReplay{}));
    // The session stays open under the same id.
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.session_id, "id-1");
}

TEST(SessionMachine, EitherEndEventClosesAndKeepsPendingClips) {
    for (auto ev : {SessionEvent::GameExited, SessionEvent::ManualEnd}) {
        SessionState s = running("id-7", 4);
        auto actions = handle_session_event(s, ev);
        ASSERT_EQ(actions.size(), 1u);
        // CloseSession carries the id and count the session had before the event. Afterwards the
        // id is cleared, but the count stays and pending clips are kept.
        EXPECT_EQ(actions[0], Action(CloseSession{"id-7", 4}));
        EXPECT_FALSE(s.active);
        EXPECT_FALSE(s.session_id.has_value());
        EXPECT_EQ(s.session_count, 4u);
        EXPECT_EQ(s.pending_clips, std::vector<std::filesystem::path>{"/clips/a.mp4"});
    }
}

// The count goes from 0 to 1 to 2 across two starts and is not reset by the end between them,
// while each start draws a fresh UUID.
TEST(SessionMachine, StartEndStartGivesNewCountAndNewId) {
    SessionState s;
    auto a1 = handle_session_event(s, SessionEvent::MatchStart);
    ASSERT_EQ(a1.size(), 1u);
    EXPECT_EQ(a1[0], Action(StartOBSSession{}));
    ASSERT_TRUE(s.session_id.has_value());
    EXPECT_TRUE(std::regex_match(*s.session_id, kUuidV4));
    EXPECT_EQ(s.session_count, 1u);
    std::string first = *s.session_id;

    auto a2 = handle_session_event(s, SessionEvent::ManualEnd);
    EXPECT_EQ(a2, (std::vector<Action>{CloseSession{first, 1}}));
    EXPECT_FALSE(s.session_id.has_value());

    handle_session_event(s, SessionEvent::MatchStart);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.session_count, 2u);
    ASSERT_TRUE(s.session_id.has_value());
    EXPECT_NE(*s.session_id, first);

    // Whoever started it, either end event closes it.
    auto a3 = handle_session_event(s, SessionEvent::GameExited);
    ASSERT_EQ(a3.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CloseSession>(a3[0]));
}

}  // namespace
}  // namespace cq
