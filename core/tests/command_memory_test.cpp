/*
 * Checks the byte accounting that bounds the memory held by commands in flight. HeldBytes is a
 * shared counter with a wait for room. HeldShare is one holder's part of that counter, with its
 * own bound, and gives its bytes back when it is moved over or destroyed. CommandMemory reads a
 * command line into a parsed value charged to such a share. Later tests follow that share into
 * parsed arguments and into a password request body. The last test checks that the text-object
 * writer matches the general JSON writer byte for byte.
 */
#include "state/command_memory.hpp"
#include "backend/backend_calls.hpp"
#include "fakes/fake_backend.hpp"
#include "json/memory_cap.hpp"
#include "json/record.hpp"
#include "json/text_object.hpp"
#include "runtime/held_bytes.hpp"
#include "runtime/runtime.hpp"
#include "state/command_args.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace cq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls `ready` until it holds; false once the limit passed.
template <class Ready>
bool wait_until(Ready ready) {
    // The 60-second limit makes a lost wakeup fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A share's bound applies to the shared total. With 60 held, growing by 41 would reach 101, so it
// is refused and takes nothing, while growing by 40 reaches exactly 100.
TEST(HeldShare, TakesWithinTheBoundAndGivesBackWhenItGoes) {
    auto held = std::make_shared<HeldBytes>();
    {
        HeldShare a(held, 100);
        EXPECT_TRUE(a.grow(60));
        HeldShare b(held, 100);
        EXPECT_FALSE(b.grow(41));
        EXPECT_EQ(b.bytes(), 0u);
        EXPECT_TRUE(b.grow(40));
        EXPECT_EQ(held->now(), 100u);
        a.shrink(10);
        EXPECT_EQ(held->now(), 90u);
        // A share gives back at most its own.
        a.shrink(1000);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(held->now(), 40u);
        // A moved-from share holds nothing and the total stays the same, so the bytes move with
        // the share and are never counted twice.
        HeldShare c = std::move(b);
        EXPECT_EQ(b.bytes(), 0u);
        EXPECT_EQ(c.bytes(), 40u);
        EXPECT_EQ(held->now(), 40u);
        b = HeldShare(held, 100);
        EXPECT_TRUE(b.grow(5));
        // The share assigned over gives its own back first.
        c = std::move(b);
        EXPECT_EQ(held->now(), 5u);
    }
    EXPECT_EQ(held->now(), 0u);
    // A default share has no counter and no bound, so even a huge grow succeeds.
    HeldShare loose;
    EXPECT_TRUE(loose.grow(SIZE_MAX / 2));
}

// Eight threads each ask for 10000 single bytes against a bound of 5000. The shares must add up to
// exactly the bound, so no two grows may both pass the check at 4999.
TEST(HeldShare, SharesGrowingAtOnceNeverPassTheBound) {
    auto held = std::make_shared<HeldBytes>();
    constexpr std::size_t kBound = 5000;
    std::vector<HeldShare> shares;
    for (int i = 0; i < 8; ++i) {
        shares.emplace_back(held, kBound);
    }
    std::vector<std::thread> threads;
    for (auto& share : shares) {
        threads.emplace_back([&share] {
            for (int i = 0; i < 10'000; ++i) {
                share.grow(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::size_t total = 0;
    for (const auto& share : shares) {
        total += share.bytes();
    }
    EXPECT_EQ(total, kBound);
    EXPECT_EQ(held->now(), kBound);
    // Destroying the shares gives every byte back.
    shares.clear();
    EXPECT_EQ(held->now(), 0u);
}

// What is given back just before a waiter looks, or just after, or by many threads at once,
// always wakes it.
TEST(HeldBytes, AWaitSeesEveryGivingBack) {
    // Each round, eight shares hold 10 bytes each. A waiter for a total of at most 0 starts at the
    // same barrier as the eight threads giving back, so some returns land before the wait begins
    // and some during it.
    auto held = std::make_shared<HeldBytes>();
    constexpr int kThreads = 8;
    for (int round = 0; round < 2000; ++round) {
        std::vector<HeldShare> shares;
        for (int i = 0; i < kThreads; ++i) {
            shares.emplace_back(held, 1000);
            ASSERT_TRUE(shares.back().grow(10));
        }
        std::barrier start(kThreads + 1);
        auto waited = std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return held->wait_at_most(0, {});
        });
        std::vector<std::jthread> givers;
        for (auto& share : shares) {
            givers.emplace_back([&] {
                start.arrive_and_wait();
                share.shrink(10);
            });
        }
        ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "round " << round;
        EXPECT_TRUE(waited.get());
        givers.clear();
        EXPECT_EQ(held->now(), 0u);
        // waiting() is back at 0, which shows the waiter removed itself after waking.
        EXPECT_EQ(held->waiting(), 0);
    }
}

TEST(HeldBytes, AWaitEndsWhenStopped) {
    // The waiter must first show up in waiting(). A stop request then wakes it with false while 50
    // bytes are still held.
    auto held = std::make_shared<HeldBytes>();
    HeldShare share(held, 100);
    ASSERT_TRUE(share.grow(50));
    std::stop_source stop;
    auto waited =
        std::async(std::launch::async, [&] { return held->wait_at_most(10, stop.get_token()); });
    ASSERT_TRUE(wait_until([&] { return held->waiting() == 1; }));
    stop.request_stop();
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    // Stopped before it began, a wait does not wait; room there already still counts.
    EXPECT_FALSE(held->wait_at_most(10, stop.get_token()));
    EXPECT_TRUE(held->wait_at_most(50, stop.get_token()));
    EXPECT_EQ(held->waiting(), 0);
}

// Sums what the lines still in flight hold. The stopped case needs this because those lines are
// never released there.
std::size_t held_before(const std::vector<CommandText>& in_flight) {
    std::size_t bytes = 0;
    for (const auto& call : in_flight) {
        bytes += call.memory.bytes();
    }
    return bytes;
}

// Builds a command line whose only large part is the password string.
std::string password_line(std::size_t length) {
    return R"({"cmd":"update_password","args":{"newPassword":")" + std::string(length, 'p') +
           "\"}}";
}

// A command line of at least `length` bytes whose argument is an array of empty objects.
std::string dense_line(std::size_t length) {
    // Empty objects cost the parsed value far more than their few bytes of text. A line the same
    // length as the password line is therefore too large even with nothing else held.
    std::string line = R"({"cmd":"get_profile","args":{"a":[{})";
    while (line.size() < length) {
        line += ",{},{},{},{},{},{},{},{}";
    }
    return line + "]}}";
}

// 15 MiB texts: a line's parse counts six times its text beside its value, so one fits beside
// three others held and not beside four.
TEST(CommandMemory, ALineIsReadInWhatTheCommandsInFlightLeave) {
    const std::string big = password_line(std::size_t{15} << 20);
    const std::string dense = dense_line(std::size_t{15} << 20);
    CommandMemory memory;

    std::vector<CommandText> in_flight;
    for (int i = 0; i < 4; ++i) {
        // Each of the four lines is charged its built bytes, which are at least the 15 MiB of its
        // text.
        auto line = memory.read(big);
        ASSERT_TRUE(line) << line.error();
        ASSERT_FALSE(line->no_room) << i;
        ASSERT_FALSE(line->parsed.too_large);
        EXPECT_EQ(line->memory.bytes(), line->parsed.built_bytes);
        EXPECT_GE(line->memory.bytes(), std::size_t{15} << 20);
        in_flight.push_back(std::move(*line));
    }
    const std::size_t held = memory.held();
    EXPECT_LE(held, kCommandMemoryBound);

    struct Case {
        const char* what;
        std::string text;
        bool no_room;
        bool error;
    };
    const Case beside_others[] = {
        {"a fifth large line", big, true, false},
        {"a line too large even alone", dense, true, false},
        {"a small line", R"({"cmd":"get_profile"})", false, false},
        {"a large malformed line", big.substr(0, big.size() - 1), false, true},
        {"a line with a NUL byte", big + '\0', false, true},
    };
    // With the room used up, a line that fits is still read, and one that does not comes back as
    // no_room with nothing charged. A malformed line, or one with a NUL, is an error even here.
    // Each line goes out of scope at the end of its iteration, so held returns to its earlier
    // value.
    for (const auto& c : beside_others) {
        SCOPED_TRACE(c.what);
        auto line = memory.read(c.text);
        ASSERT_EQ(!line, c.error);
        if (c.error) {
            continue;
        }
        EXPECT_EQ(line->no_room, c.no_room);
        EXPECT_FALSE(line->parsed.too_large);
        if (c.no_room) {
            EXPECT_TRUE(line->parsed.value.is_null());
            EXPECT_EQ(line->memory.bytes(), 0u);
        } else {
            EXPECT_TRUE(line->parsed.value.is_object());
        }
        EXPECT_EQ(memory.held(), held + line->memory.bytes());
    }
    EXPECT_EQ(memory.held(), held);

    // Once the others are let go the same lines are read, or refused as the reader alone does.
    in_flight.clear();
    EXPECT_EQ(memory.held(), 0u);
    // Read alone, the dense line is flagged too_large with nothing charged. This differs from
    // no_room, which means other lines' holdings were in the way.
    auto alone = memory.read(dense);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->no_room);
    EXPECT_TRUE(alone->parsed.too_large);
    EXPECT_EQ(alone->memory.bytes(), 0u);
    auto again = memory.read(big);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->no_room);
    EXPECT_TRUE(again->parsed.value.is_object());
}

// A reader that can wait takes a line that fits alone once the others leave it room, refuses one
// too large even alone as too large, whatever else was in flight, and gives up when stopped.
TEST(CommandMemory, AWaitingReaderTakesWhatFitsAloneOnceThereIsRoom) {
    // read_when_room blocks while four big lines are held. When all four are released at once it
    // wakes and reads the line. A line too large even alone comes back too_large instead of
    // waiting forever. A stop ends the wait with no_room while the others' bytes stay held.
    const std::string big = password_line(std::size_t{15} << 20);
    const std::string dense = dense_line(std::size_t{15} << 20);
    struct Case {
        const char* what;
        const std::string& text;
        bool stopped;  // the wait is stopped instead of the others going
        bool too_large;
    };
    const Case cases[] = {
        {"a large line", big, false, false},
        {"a line too large even alone", dense, false, true},
        {"a large line, stopped", big, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommandMemory memory;
        std::vector<CommandText> in_flight;
        for (int i = 0; i < 4; ++i) {
            auto line = memory.read(big);
            ASSERT_TRUE(line && !line->no_room);
            in_flight.push_back(std::move(*line));
        }
        std::stop_source stop;
        auto read = std::async(std::launch::async,
                               [&] { return memory.read_when_room(c.text, stop.get_token()); });
        ASSERT_TRUE(wait_until([&] { return memory.waiting() == 1; }));
        if (c.stopped) {
            stop.request_stop();
        } else {
            // All at once, from as many threads.
            std::barrier start(static_cast<std::ptrdiff_t>(in_flight.size()));
            std::vector<std::jthread> ends;
            for (auto& call : in_flight) {
                ends.emplace_back([&] {
                    start.arrive_and_wait();
                    // Assigning an empty CommandText releases that line's share.
                    call = CommandText();
                });
            }
        }
        ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
        auto line = read.get();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->no_room, c.stopped);
        EXPECT_EQ(line->parsed.too_large, c.too_large);
        EXPECT_EQ(line->parsed.value.is_object(), !c.stopped && !c.too_large);
        // In the stopped case the four lines are still in flight, so held must include their bytes
        // beside whatever the result holds.
        EXPECT_EQ(memory.held(),
                  line->memory.bytes() + (c.stopped ? held_before(in_flight) : std::size_t{0}));
    }
}

TEST(CommandMemory, ArgumentsKeepOnlyTheirTextsUntilTheyGo) {
    CommandMemory memory;
    const std::string text(std::size_t{1} << 20, 'p');
    // The whole parsed line is charged first, which is more than twice the text. Once
    // read_command_args keeps only the named text, held drops to that text's block and the rest is
    // given back.
    auto line = memory.read(R"({"args":{"newPassword":")" + text + R"(","junk":[1,2,3,")" + text +
                            R"("]}})");
    ASSERT_TRUE(line);
    const std::size_t value_bytes = line->memory.bytes();
    EXPECT_GT(value_bytes, 2 * text.size());
    {
        auto args =
            read_command_args("update_password", {{"newPassword", ArgType::Text}},
                              std::move(line->parsed.value["args"]), std::move(line->memory));
        ASSERT_TRUE(args) << args.error();
        EXPECT_EQ(args->text("newPassword"), text);
        EXPECT_EQ(memory.held(), json::text_block_bytes(args->text("newPassword")));
        EXPECT_EQ(args->memory().bytes(), memory.held());
        // Moved out, not copied.
        const char* where = args->text("newPassword").data();
        // take_text hands over the same buffer, as the unchanged data pointer shows.
        const std::string taken = args->take_text("newPassword");
        EXPECT_EQ(taken.data(), where);
    }
    EXPECT_EQ(memory.held(), 0u);

    // Refused arguments give their share back at once.
    auto bad = memory.read(R"({"args":{"newPassword":5,"junk":")" + text + R"("}})");
    ASSERT_TRUE(bad);
    EXPECT_GT(memory.held(), text.size());
    EXPECT_FALSE(read_command_args("update_password", {{"newPassword", ArgType::Text}},
                                   std::move(bad->parsed.value["args"]), std::move(bad->memory)));
    EXPECT_EQ(memory.held(), 0u);
}

TEST(CommandMemory, APasswordBodyIsCountedInItsTextsPlaceBeforeItIsMade) {
    Runtime rt{2};
    test::FakeBackend fake;
    fake.route("PATCH", "/api/profile", test::FakeReply::json(200, "{}"));
    BackendCall call{rt.http(), rt.blocking_pool(), fake.base_url(), "tok-1"};
    auto run = [&](std::string password, HeldShare memory) {
        return asio::co_spawn(rt.executor(),
                              change_password(call, std::move(password), std::move(memory)),
                              asio::use_future)
            .get();
    };
    // 4000 of a 4096 bound are held elsewhere. The 200-byte password's escaped body is six times
    // longer and cannot be charged, so change_password refuses before sending anything. With a 1
    // MiB bound it sends, and either way its charge is given back afterwards.
    auto held = std::make_shared<HeldBytes>();
    HeldShare others(held, 4096);
    ASSERT_TRUE(others.grow(4000));
    // Escaped, the body is six times the password.
    const std::string password(200, '\x01');

    HeldShare tight(held, 4096);
    auto refused = run(password, std::move(tight));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "las órdenes en curso ya ocupan demasiada memoria");
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(held->now(), 4000u);

    HeldShare roomy(held, 1 << 20);
    ASSERT_TRUE(run(password, std::move(roomy)));
    ASSERT_EQ(fake.request_count(), 1u);
    // The body written from the password must match the general writer's output for the same
    // object.
    EXPECT_EQ(fake.requests()[0].body, json::to_json_text(Json{{"password", password}}));
    EXPECT_EQ(held->now(), 4000u);
}

TEST(TextObject, WritesAsTheCompactWriterDoes) {
    // Inputs cover the empty string, escapes, multibyte text, control characters, and invalid or
    // truncated UTF-8. A key holding a newline checks that keys are escaped too. The length
    // function must predict the written size exactly.
    const std::string texts[] = {
        "",
        "plain",
        "a\"b\\c/d ñ € 😀",
        std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
        "\xff\xfe bad",
        "ok \xc3",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(json::to_json_text(Json(text)));
        Json value = Json::object();
        value["k\n"] = text;
        value["password"] = text;
        const json::TextMembers members{{"k\n", text}, {"password", text}};
        const std::string written = json::write_text_object(members);
        EXPECT_EQ(written, json::to_json_text(value));
        EXPECT_EQ(json::text_object_length(members), written.size());
    }
    // An empty member list writes "{}" and its length is 2.
    EXPECT_EQ(json::write_text_object({}), "{}");
    EXPECT_EQ(json::text_object_length({}), 2u);
}

}  // namespace
}  // namespace cq
