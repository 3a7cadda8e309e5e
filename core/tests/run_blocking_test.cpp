/*
 * Tests that run_blocking takes a callable to the runtime's blocking pool, runs it on a thread of
 * that pool and resumes the awaiting coroutine with its result, with nothing for a void callable,
 * or with its exception. Coroutines are spawned on the runtime with use_future so the test thread
 * blocks on their results.
 */
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;

namespace cq {
namespace {

// s is taken by value and moved into the job, so the job owns its own string for the whole trip to
// the pool.
asio::awaitable<std::string> exclaim(asio::thread_pool& pool, std::string s) {
    auto job = [s = std::move(s)] { return s + "!"; };
    auto r = co_await run_blocking(pool, std::move(job));
    co_return r;
}

// Short strings live inside their owner; a function that captures them must survive the trip
// to the pool and back.
TEST(RunBlocking, FunctionsCapturingStringsAndMoveOnlyValues) {
    Runtime rt(2);
    // Each string is copied into exclaim, and the result is compared with the caller's copy plus
    // "!".
    for (std::string s : {std::string("short"), std::string(200, 'x')}) {
        auto r =
            asio::co_spawn(rt.executor(), exclaim(rt.blocking_pool(), s), asio::use_future).get();
        EXPECT_EQ(r, s + "!");
    }
    auto moved = asio::co_spawn(
                     rt.executor(),
                     [&]() -> asio::awaitable<int> {
                         // The unique_ptr makes the job move-only, so run_blocking must accept a
                         // callable it cannot copy; 41 + 1 gives 42.
                         auto p = std::make_unique<int>(41);
                         auto job = [p = std::move(p)] { return *p + 1; };
                         co_return co_await run_blocking(rt.blocking_pool(), std::move(job));
                     },
                     asio::use_future)
                     .get();
    EXPECT_EQ(moved, 42);
}

TEST(RunBlocking, VoidFunctionsAndExceptions) {
    Runtime rt(2);
    // A default std::thread::id stands for no thread, so a changed value shows the void job ran.
    std::thread::id ran_on;
    auto fut = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto job = [&ran_on] { ran_on = std::this_thread::get_id(); };
            co_await run_blocking(rt.blocking_pool(), std::move(job));
            // The job declares a std::string result but throws; the exception comes out of
            // co_await, ends the coroutine and is rethrown by fut.get().
            auto boom = []() -> std::string { throw std::runtime_error("boom"); };
            co_await run_blocking(rt.blocking_pool(), std::move(boom));
        },
        asio::use_future);
    // get() waits for the whole coroutine, so ran_on was written before it is read below.
    EXPECT_THROW(fut.get(), std::runtime_error);
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace cq
