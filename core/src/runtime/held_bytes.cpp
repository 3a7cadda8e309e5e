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
