#pragma once

#include <atomic>
#include <cstddef>

namespace cq {

// The bytes that values read from one connection still hold after their message was read (the
// events queued for its streams), so that reading the next message counts them against the
// same bound. Their last holders give the bytes back as they release them, on any thread.
class HeldBytes {
  public:
    std::size_t now() const { return held_.load(std::memory_order_relaxed); }
    void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> held_{0};
};

}  // namespace cq
