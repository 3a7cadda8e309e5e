#include "runtime/awaitable_mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace cq {

namespace asio = boost::asio;

asio::awaitable<AwaitableMutex::Guard> AwaitableMutex::lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            auto resume = [h = std::move(handler), ex](bool granted) mutable {
                boost::system::error_code ec;
                if (!granted) {
                    ec = asio::error::operation_aborted;
                }
                asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
            std::unique_lock lk(mu_);
            if (!locked_) {
                locked_ = true;
                lk.unlock();
                resume(true);
                return;
            }
            const std::uint64_t id = next_waiter_++;
            // Hooked up before the waiter can be served: nobody else resumes it meanwhile.
            if (slot.is_connected()) {
                slot.assign([this, id](asio::cancellation_type type) {
                    if (type != asio::cancellation_type::none) {
                        cancel_waiter(id);
                    }
                });
            }
            waiters_.push_back(Waiter{id, std::move(resume)});
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AwaitableMutex::cancel_waiter(std::uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [id](const Waiter& w) { return w.id == id; });
    // Already handed the lock: the wait ends with it, and the guard releases it.
    if (it == waiters_.end()) {
        return;
    }
    auto resume = std::move(it->resume);
    waiters_.erase(it);
    lk.unlock();
    resume(false);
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
