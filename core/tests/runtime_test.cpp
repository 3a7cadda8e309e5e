/*
 * Tests the runtime's building blocks: AwaitableMutex and Guarded, task handles from spawn_task,
 * run_blocking, LineReader over pipes and log::append_log_text escaping. Most tests start a
 * Runtime with a few worker threads, spawn coroutines with use_future and block the test thread on
 * their futures. LineReader tests feed real pipes from a writer thread, writing in pieces so lines
 * and the 8-byte bound fall across reads. The log test compares the escaped output, with its cut
 * and omitted-byte count, against literal expected text.
 */
#include "runtime/runtime.hpp"
#include "runtime/awaitable_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/line_reader.hpp"
#include "runtime/log_line_text.hpp"
#include "runtime/task_handle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

// Suspends the coroutine on a timer instead of blocking its worker thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Sixteen coroutines on four threads each hold the lock across a 1 ms suspension, so another could
// run in between if the lock let it; max_inside staying 1 proves it never did.
TEST(AwaitableMutex, SerialisesCoroutinesAcrossWorkerThreads) {
    Runtime rt(4);
    AwaitableMutex m;
    int inside = 0;
    int max_inside = 0;
    std::atomic<int> finished = 0;
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 16; ++i) {
        futs.push_back(asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                // The guard holds the lock until it leaves scope at the coroutine's end.
                auto g = co_await m.lock();
                max_inside = std::max(max_inside, ++inside);
                co_await sleep_for(1ms);
                --inside;
                ++finished;
            },
            asio::use_future));
    }
    for (auto& f : futs) {
        f.get();
    }
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(finished, 16);
}

TEST(AwaitableMutex, GuardReleasesWhenTheHolderThrows) {
    Runtime rt(2);
    AwaitableMutex m;
    auto thrower = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            throw std::runtime_error("boom");
        },
        asio::use_future);
    EXPECT_THROW(thrower.get(), std::runtime_error);
    // try_lock succeeding after the throw shows the guard released the lock during unwinding.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AwaitableMutex, BlockingLockWaitsForTheCoroutineHolder) {
    Runtime rt(2);
    Guarded<int> value(0);
    std::promise<void> locked;
    auto holder = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto v = co_await value.lock();
            locked.set_value();
            co_await sleep_for(50ms);
            *v = 7;
        },
        asio::use_future);
    // The promise makes the test thread wait until the coroutine holds the lock, so lock_blocking
    // must wait out the 50 ms and then sees the 7 written under it.
    locked.get_future().wait();
    auto v = value.lock_blocking();
    EXPECT_EQ(*v, 7);
    holder.get();
}

// ok ends with a value after 20 ms and bad throws after 5 ms; five waits started before ok ends
// must all get the value.
TEST(TaskHandle, ManyWaitersSeeTheValueOrTheException) {
    Runtime rt(3);
    auto ok = spawn_task(rt.executor(), []() -> asio::awaitable<std::string> {
        co_await sleep_for(20ms);
        co_return std::string("listo");
    }());
    auto bad = spawn_task(rt.executor(), []() -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        throw std::runtime_error("fallo");
    }());
    std::vector<std::future<std::string>> waits;
    for (int i = 0; i < 5; ++i) {
        waits.push_back(asio::co_spawn(rt.executor(), ok.wait(), asio::use_future));
    }
    for (auto& w : waits) {
        EXPECT_EQ(w.get(), "listo");
    }
    EXPECT_TRUE(ok.done());
    // A wait that starts after the end still gets the value.
    EXPECT_EQ(asio::co_spawn(rt.executor(), ok.wait(), asio::use_future).get(), "listo");
    EXPECT_THROW(asio::co_spawn(rt.executor(), bad.wait(), asio::use_future).get(),
                 std::runtime_error);
}

TEST(RunBlocking, RunsOnThePoolAndResumesWithTheResult) {
    Runtime rt(2, 2);
    auto caller = std::this_thread::get_id();
    auto fut = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<std::thread::id> {
            co_return co_await run_blocking(rt.blocking_pool(),
                                            [] { return std::this_thread::get_id(); });
        },
        asio::use_future);
    // The job reports its own thread, which must differ from the test thread.
    EXPECT_NE(fut.get(), caller);
    auto thrown = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            // The logic_error thrown on the pool passes through co_await to the future.
            co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::logic_error("x"); });
        },
        asio::use_future);
    EXPECT_THROW(thrown.get(), std::logic_error);
}

using LineKind = LineReader::Kind;
using Read = std::vector<std::pair<LineKind, std::string>>;

// Everything a reader with an 8-byte bound gives for `input`, written in pieces of `piece`
// bytes so that lines and the bound fall across reads.
Read read_lines(const std::string& input, std::size_t piece) {
    // The writer runs on its own thread because a write larger than the pipe's buffer blocks until
    // this thread reads; closing its end gives the reader end of input.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            // The last piece is cut short: 10 bytes in pieces of 3 are written as 3, 3, 3 and 1.
            auto n = std::min(piece, input.size() - at);
            EXPECT_EQ(::write(fds[1], input.data() + at, n), static_cast<ssize_t>(n));
        }
        ::close(fds[1]);
    });
    LineReader reader(fds[0], 8);
    Read got;
    for (;;) {
        // Every item, End included, is recorded, so each expected list ends with End.
        auto item = reader.next();
        got.emplace_back(item.kind, item.text);
        if (item.kind == LineKind::End) {
            break;
        }
    }
    // End came from end of input, so the writer has already closed its end; the join comes before
    // the read end is closed.
    writer.join();
    ::close(fds[0]);
    return got;
}

TEST(LineReader, LinesUpToTheBoundAreReadAndLongerOnesRefusedOnce) {
    const auto L = LineKind::Line;
    const auto T = LineKind::TooLong;
    const auto E = LineKind::End;
    // Exactly 8 bytes is a Line; 9 gives one TooLong with empty text and reading resumes after its
    // newline; 100,000 bytes still give only one TooLong; an unterminated last line is a Line, or
    // TooLong past 8 bytes; empty input gives only End.
    const std::pair<std::string, Read> cases[] = {
        {"abc\n\nxyz\n", {{L, "abc"}, {L, ""}, {L, "xyz"}, {E, ""}}},
        {"12345678\n", {{L, "12345678"}, {E, ""}}},
        {"123456789\nok\n", {{T, ""}, {L, "ok"}, {E, ""}}},
        {std::string(100'000, 'x') + "\nok\n" + std::string(9, 'y'),
         {{T, ""}, {L, "ok"}, {T, ""}, {E, ""}}},
        {"last", {{L, "last"}, {E, ""}}},
        {"", {{E, ""}}},
    };
    for (const auto& [input, expected] : cases) {
        // Pieces of 1, of 3, and the whole input in one write.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, input.size() + 1}) {
            EXPECT_EQ(read_lines(input, piece), expected) << input.substr(0, 20) << " / " << piece;
        }
    }
}

TEST(LineReader, TheWakeDescriptorEndsTheWait) {
    int input[2];
    int wake[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(wake), 0);
    // After "a" is read the input is empty, so the next call waits; one byte written to the wake
    // pipe 50 ms later makes it return Woken instead of a line.
    LineReader reader(input[0], 8, wake[0]);
    ASSERT_EQ(::write(input[1], "a\n", 2), 2);
    EXPECT_EQ(reader.next().text, "a");
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(::write(wake[1], "x", 1), 1);
    });
    EXPECT_EQ(reader.next().kind, LineKind::Woken);
    waker.join();
    for (int fd : {input[0], input[1], wake[0], wake[1]}) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace cq

namespace cq {
namespace {

TEST(LogLineText, ControlCharactersAndBrokenUtf8AreWrittenAsEscapes) {
    struct Case {
        std::string text;
        std::string written;
    };
    constexpr std::size_t kKept = log::kLogTextKept;
    // kKept is the number of text bytes kept before the cut.
    const std::string a(kKept, 'a');
    // In the cut cases, a.substr(1) + "éz" has kKept - 1 a's, so the two-byte é would cross the
    // limit: it is dropped with z, 3 bytes omitted. a.substr(2) + "é" fills exactly kKept bytes,
    // so nothing is omitted. Each ESC in the last case counts as one byte against the limit though
    // written as four characters, so kKept are shown and one is omitted.
    const std::vector<Case> cases = {
        {"plain [capture] text", "plain [capture] text"},
        // A peer's own backslash is doubled, so its "\n" never reads as an escape.
        {"ruta \\ con barra", "ruta \\\\ con barra"},
        {"C:\\Users\\n\\x1b", "C:\\\\Users\\\\n\\\\x1b"},
        {"línea ñ € 😀", "línea ñ € 😀"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\n[session] forged line", "\\n[session] forged line"},
        {"\x1b[2J\x1b[31m", "\\x1b[2J\\x1b[31m"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        // C1 controls, CSI among them, as UTF-8 and as lone bytes.
        {"\xc2\x9b"
         "31m \xc2\x85",
         "\\u009b31m \\u0085"},
        {"\x9b"
         "2J",
         "\\x9b2J"},
        // Line and paragraph separators and the bidirectional controls; their neighbours pass.
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"\u200d\u2027\u202f\u2065\u206a", "\u200d\u2027\u202f\u2065\u206a"},
        // Overlong, surrogate, cut and out-of-range sequences are bytes, not characters.
        {"\xc0\x8a", "\\xc0\\x8a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // Only the first kKept bytes are kept, cut before a character that crosses the limit.
        {a, a},
        {a + "b", a + "… (1 byte omitido)"},
        {a + std::string(std::size_t{16} << 20, 'b'),
         a + fmt::format("… ({} bytes omitidos)", std::size_t{16} << 20)},
        {a.substr(1) + "éz", a.substr(1) + "… (3 bytes omitidos)"},
        {a.substr(2) + "é", a.substr(2) + "é"},
        {a.substr(2) + "éz", a.substr(2) + "é… (1 byte omitido)"},
        {a.substr(3) + "😀", a.substr(3) + "… (4 bytes omitidos)"},
        {a.substr(1) + "\u2028", a.substr(1) + "… (3 bytes omitidos)"},
        {a.substr(3) + "\u2028z", a.substr(3) + "\\u2028… (1 byte omitido)"},
        // An escape near the cut counts the bytes it stands for, not those it is written with.
        {a.substr(1) + "\nz", a.substr(1) + "\\n… (1 byte omitido)"},
        {a.substr(1) + "\\z", a.substr(1) + "\\\\… (1 byte omitido)"},
        {a.substr(1) + "\xe2\x82", a.substr(1) + "\\xe2… (1 byte omitido)"},
        {std::string(kKept + 1, '\x1b'),
         [&] {
             // kKept copies of the written escape for ESC.
             std::string escapes;
             for (std::size_t i = 0; i < kKept; ++i) {
                 escapes += "\\x1b";
             }
             return escapes + "… (1 byte omitido)";
         }()},
    };
    for (const Case& c : cases) {
        const std::string shown = c.written.substr(0, 80);
        std::string line = "[x] ";
        // The text is appended after what the line already holds, so the "[x] " prefix must
        // remain.
        log::append_log_text(line, c.text);
        EXPECT_EQ(line, "[x] " + c.written) << shown;
        // The logger hands only the beginning of a long text, with its whole length.
        line = "[x] ";
        // Only the first kKept + 3 bytes are passed, enough for a four-byte character starting at
        // the last kept byte, with the full size given apart; the output must still match, so the
        // omitted count, 16 MiB in the longest case, comes from that size.
        log::append_log_text(line, std::string_view(c.text).substr(0, kKept + 3), c.text.size());
        EXPECT_EQ(line, "[x] " + c.written) << shown;
    }
}

}  // namespace
}  // namespace cq
