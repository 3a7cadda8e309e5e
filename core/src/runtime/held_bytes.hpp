#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace cq {

// The bytes that values still hold after they were read (the events of a connection queued for
// its streams, the commands in flight), so that reading the next one counts them against the
// same bound. Their last holders give the bytes back as they release them, on any thread.
class HeldBytes {
  public:
    std::size_t now() const { return held_.load(std::memory_order_relaxed); }
    void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    // Adds `bytes` only if the count stays within `bound`; false, adding nothing, otherwise.
    bool try_add(std::size_t bytes, std::size_t bound);
    void remove(std::size_t bytes) {
        // Both in one total order with a waiter's arrival and its look at the count: either it
        // sees what was given back or this sees it waiting.
        held_.fetch_sub(bytes, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) > 0) {
            wake_waiters();
        }
    }

    // Blocks the calling thread (never a worker) until the count is at most `level`; false when
    // `stop` was requested first.
    bool wait_at_most(std::size_t level, std::stop_token stop);
    // How many threads wait now.
    int waiting() const { return waiters_.load(std::memory_order_seq_cst); }

  private:
    void wake_waiters();

    std::atomic<std::size_t> held_{0};
    // Waiting is rare: giving back takes the lock only while someone waits.
    std::atomic<int> waiters_{0};
    std::mutex mu_;
    std::condition_variable_any room_;
};

// One holder's part of a HeldBytes count, within a bound, given back whole when the share goes.
// A share of no count takes anything and counts nothing.
class HeldShare {
  public:
    HeldShare() = default;
    HeldShare(std::shared_ptr<HeldBytes> held, std::size_t bound)
        : held_(std::move(held)), bound_(bound) {}
    ~HeldShare() { release(); }
    HeldShare(HeldShare&& other) noexcept;
    HeldShare& operator=(HeldShare&& other) noexcept;
    HeldShare(const HeldShare&) = delete;
    HeldShare& operator=(const HeldShare&) = delete;

    // Takes `bytes` more; false, taking nothing, when the count would pass the bound.
    bool grow(std::size_t bytes);
    // Gives back `bytes` of the share (all of it at most).
    void shrink(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

  private:
    void release();

    std::shared_ptr<HeldBytes> held_;
    std::size_t bound_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace cq
