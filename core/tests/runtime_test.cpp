#include "runtime/runtime.hpp"
#include "runtime/awaitable_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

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
    locked.get_future().wait();
    auto v = value.lock_blocking();
    EXPECT_EQ(*v, 7);
    holder.get();
}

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
    EXPECT_NE(fut.get(), caller);
    auto thrown = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::logic_error("x"); });
        },
        asio::use_future);
    EXPECT_THROW(thrown.get(), std::logic_error);
}

}  // namespace
}  // namespace cq
