#pragma once

#include "runtime/work_outcome.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace cq {

// The completion of a spawned task, shared by every copy of its handle and awaitable by many.
// The task keeps running when every handle is gone.
template <class T>
class TaskHandle {
    using Stored = StoredValue<T>;

    struct State {
        std::mutex mu;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::move_only_function<void()>> waiters;
    };

  public:
    TaskHandle() = default;

    bool valid() const { return state_ != nullptr; }
    bool done() const {
        std::lock_guard lk(state_->mu);
        return state_->done;
    }

    // Waits for the task's end; gives its value or rethrows its exception.
    boost::asio::awaitable<T> wait() const {
        auto s = state_;
        // The frame's `s` keeps the state alive; the initiation captures a plain pointer and is
        // a named object because g++ 12 may destroy temporaries inside co_await twice.
        State* raw = s.get();
        auto initiate = [raw](auto h) {
            auto ex = boost::asio::get_associated_executor(h);
            std::move_only_function<void()> resume = [h = std::move(h), ex]() mutable {
                boost::asio::post(ex, std::move(h));
            };
            std::unique_lock lk(raw->mu);
            if (!raw->done) {
                raw->waiters.push_back(std::move(resume));
                return;
            }
            lk.unlock();
            resume();
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            initiate, boost::asio::use_awaitable);
        std::lock_guard lk(s->mu);
        if (s->error) {
            std::rethrow_exception(s->error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return *s->value;
        }
    }

    template <class U>
    friend TaskHandle<U> spawn_task(boost::asio::any_io_executor ex,
                                    boost::asio::awaitable<U> work);

  private:
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // Runs the work and records its end. g++ 12 destroys the value-carrying completion handler
    // of co_spawn twice (a shared_ptr released twice), so the result is recorded in here instead.
    static boost::asio::awaitable<void> drive(std::shared_ptr<State> s,
                                              boost::asio::awaitable<T> work) {
        WorkOutcome<T> ended = co_await outcome_of(std::move(work));
        finish(s, std::move(ended.error), std::move(ended.value));
    }

    static void finish(const std::shared_ptr<State>& s, std::exception_ptr e,
                       std::optional<Stored> v) {
        std::vector<std::move_only_function<void()>> waiters;
        {
            std::lock_guard lk(s->mu);
            s->done = true;
            s->error = std::move(e);
            s->value = std::move(v);
            waiters.swap(s->waiters);
        }
        for (auto& resume : waiters) {
            resume();
        }
    }

    std::shared_ptr<State> state_;
};

template <class T>
TaskHandle<T> spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
    using H = TaskHandle<T>;
    auto s = std::make_shared<typename H::State>();
    boost::asio::co_spawn(ex, H::drive(s, std::move(work)), boost::asio::detached);
    return H(s);
}

}  // namespace cq
