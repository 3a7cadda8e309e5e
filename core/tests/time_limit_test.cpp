/*
 * Tests run_with_time_limit and AwaitableMutex::lock_within on a two-thread Runtime: a result that
 * comes in time, nothing once the limit passes first, exceptions passed through, work cut off at
 * the limit destroyed before the call returns, and a timed-out lock waiter leaving the queue.
 * Small coroutines give a value after a timer or throw straight away.
 */
#include "capture/time_limit.hpp"
#include "runtime/awaitable_mutex.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> answer_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

// The co_return makes this a lazy coroutine, so the throw happens when run_with_time_limit first
// resumes it, not when the awaitable is built.
asio::awaitable<int> throw_now() {
    throw std::runtime_error("boom");
    co_return 0;
}

template <class T>
T run(Runtime& rt, asio::awaitable<T> aw) {
    return test::run_on(rt, std::move(aw));
}

TEST(TimeLimit, GivesTheResultOrNothingWhenTheLimitPassesFirst) {
    Runtime rt(2);
    EXPECT_EQ(run(rt, run_with_time_limit(5000ms, answer_after(1ms, 7))), std::optional<int>(7));
    EXPECT_EQ(run(rt, run_with_time_limit(20ms, answer_after(60'000ms, 7))), std::nullopt);
    EXPECT_THROW(run(rt, run_with_time_limit(5000ms, throw_now())), std::runtime_error);
}

TEST(TimeLimit, WorkCutOffAtTheLimitHasEndedWhenTheCallReturns) {
    Runtime rt(2);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto work = [](std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<int> {
        // Mark's destructor runs when the coroutine frame is destroyed, so ended reads 1 only if
        // the cut-off work was torn down before run returned.
        struct Mark {
            std::shared_ptr<std::atomic<int>> ended;
            ~Mark() { ++*ended; }
        } mark{ended};
        co_await sleep_for(60'000ms);
        co_return 1;
    };
    EXPECT_EQ(run(rt, run_with_time_limit(20ms, work(ended))), std::nullopt);
    EXPECT_EQ(ended->load(), 1);
}

TEST(TimeLimit, ALockWaitThatRunsOutLeavesTheQueue) {
    Runtime rt(2);
    AwaitableMutex m;
    auto holder = m.lock_blocking();
    auto got = run(rt, m.lock_within(20ms));
    EXPECT_FALSE(got.has_value());
    // The waiter is gone: the lock is free again once released.
    holder.release();
    EXPECT_TRUE(m.try_lock().has_value());
    auto again = run(rt, m.lock_within(10'000ms));
    EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace cq
