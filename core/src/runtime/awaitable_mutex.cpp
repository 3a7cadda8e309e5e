#include "runtime/awaitable_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace cq {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

template <class Handler>
std::move_only_function<void(bool)> resumer(Handler h) {
    auto ex = asio::get_associated_executor(h);
    return [h = std::move(h), ex](bool) mutable { asio::post(ex, std::move(h)); };
}

}  // namespace

asio::awaitable<AwaitableMutex::Guard> AwaitableMutex::lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto resume = resumer(std::move(handler));
            std::unique_lock lk(mu_);
            if (!locked_) {
                locked_ = true;
                lk.unlock();
                resume(true);
            } else {
                waiters_.push_back(Waiter{next_waiter_++, std::move(resume)});
            }
        },
        asio::use_awaitable);
    co_return Guard(this);
}

asio::awaitable<std::optional<AwaitableMutex::Guard>> AwaitableMutex::lock_within(
    std::chrono::milliseconds limit) {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    auto handed_over = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    bool free_now = false;
    {
        std::lock_guard lk(mu_);
        if (!locked_) {
            locked_ = true;
            free_now = true;
        } else {
            id = next_waiter_++;
            waiters_.push_back(Waiter{
                id, [handed_over](bool) { handed_over->try_send(boost::system::error_code{}); }});
        }
    }
    if (free_now) {
        co_return Guard(this);
    }
    asio::steady_timer timer(ex, limit);
    auto got = handed_over->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(got) || std::move(expired));
    if (first.index() == 0) {
        co_return Guard(this);
    }
    bool left = false;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [id](const Waiter& w) { return w.id == id; });
        if (it != waiters_.end()) {
            waiters_.erase(it);
            left = true;
        }
    }
    if (left) {
        co_return std::nullopt;
    }
    // Handed over just as the time ran out: the lock is ours.
    co_return Guard(this);
}

std::optional<AwaitableMutex::Guard> AwaitableMutex::try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
}

AwaitableMutex::Guard AwaitableMutex::lock_blocking() {
    std::promise<void> acquired;
    auto done = acquired.get_future();
    {
        std::unique_lock lk(mu_);
        if (!locked_) {
            locked_ = true;
            return Guard(this);
        }
        // The handed-over lock is signalled straight through the promise.
        waiters_.push_back(
            Waiter{next_waiter_++, [p = std::move(acquired)](bool) mutable { p.set_value(); }});
    }
    done.wait();
    return Guard(this);
}

void AwaitableMutex::unlock() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the next waiter: `locked_` stays true.
    auto next = std::move(waiters_.front().resume);
    waiters_.pop_front();
    lk.unlock();
    next(true);
}

}  // namespace cq
