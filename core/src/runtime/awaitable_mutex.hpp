#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace cq {

// A mutex for coroutines: waiting suspends the coroutine instead of blocking its thread.
// Waiters are served in arrival order. The guard releases on scope exit, exceptions included.
// `lock_within` bounds the wait; a wait that runs out leaves the queue.
class AwaitableMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AwaitableMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return m_ != nullptr; }
        void release() {
            if (m_) {
                std::exchange(m_, nullptr)->unlock();
            }
        }

      private:
        AwaitableMutex* m_ = nullptr;
    };

    AwaitableMutex() = default;
    AwaitableMutex(const AwaitableMutex&) = delete;
    AwaitableMutex& operator=(const AwaitableMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // Nothing when the lock did not come within `limit`.
    boost::asio::awaitable<std::optional<Guard>> lock_within(std::chrono::milliseconds limit);
    std::optional<Guard> try_lock();
    // For the main thread at exit and for tests: blocks the calling thread (never a worker).
    Guard lock_blocking();

  private:
    struct Waiter {
        std::uint64_t id = 0;
        // Called once, when the lock is handed over.
        std::move_only_function<void(bool)> resume;
    };

    void unlock();

    std::mutex mu_;
    bool locked_ = false;
    std::uint64_t next_waiter_ = 1;
    // Each waiter resumes its owner on the owner's own executor.
    std::deque<Waiter> waiters_;
};

// A value behind its own awaitable mutex. `Locked` gives access while the lock is held.
template <class T>
class Guarded {
  public:
    class Locked {
      public:
        Locked(AwaitableMutex::Guard g, T& v) : guard_(std::move(g)), value_(&v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.release(); }

      private:
        AwaitableMutex::Guard guard_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    boost::asio::awaitable<Locked> lock() {
        auto g = co_await mutex_.lock();
        co_return Locked(std::move(g), value_);
    }
    std::optional<Locked> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) {
            return std::nullopt;
        }
        return Locked(std::move(*g), value_);
    }
    boost::asio::awaitable<std::optional<Locked>> lock_within(std::chrono::milliseconds limit) {
        auto g = co_await mutex_.lock_within(limit);
        if (!g) {
            co_return std::nullopt;
        }
        co_return Locked(std::move(*g), value_);
    }
    Locked lock_blocking() { return Locked(mutex_.lock_blocking(), value_); }

  private:
    AwaitableMutex mutex_;
    T value_{};
};

}  // namespace cq
