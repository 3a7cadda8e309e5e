#include "runtime/held_bytes.hpp"

#include <algorithm>
#include <utility>

namespace cq {

bool HeldBytes::try_add(std::size_t bytes, std::size_t bound) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        if (now > bound || bytes > bound - now) {
            return false;
        }
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

bool HeldBytes::wait_at_most(std::size_t level, std::stop_token stop) {
    std::unique_lock lk(mu_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const bool room =
        room_.wait(lk, stop, [&] { return held_.load(std::memory_order_seq_cst) <= level; });
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return room;
}

void HeldBytes::wake_waiters() {
    // Under the lock, so a waiter between its look at the count and its sleep is not missed.
    std::lock_guard lk(mu_);
    room_.notify_all();
}

HeldShare::HeldShare(HeldShare&& other) noexcept
    : held_(std::move(other.held_)), bound_(other.bound_), bytes_(std::exchange(other.bytes_, 0)) {}

HeldShare& HeldShare::operator=(HeldShare&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        bound_ = other.bound_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool HeldShare::grow(std::size_t bytes) {
    if (held_ && !held_->try_add(bytes, bound_)) {
        return false;
    }
    bytes_ += bytes;
    return true;
}

void HeldShare::shrink(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    if (held_ && bytes > 0) {
        held_->remove(bytes);
    }
}

void HeldShare::release() {
    shrink(bytes_);
}

}  // namespace cq
