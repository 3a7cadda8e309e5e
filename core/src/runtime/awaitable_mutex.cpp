#include "runtime/awaitable_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <future>

namespace cq {

namespace asio = boost::asio;

namespace {

template <class Handler>
std::move_only_function<void()> resumer(Handler h) {
    auto ex = asio::get_associated_executor(h);
    return [h = std::move(h), ex]() mutable { asio::post(ex, std::move(h)); };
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
                resume();
            } else {
                waiters_.push_back(std::move(resume));
            }
        },
        asio::use_awaitable);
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
        waiters_.push_back([p = std::move(acquired)]() mutable { p.set_value(); });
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
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next();
}

}  // namespace cq
