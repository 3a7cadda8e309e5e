#include "capture/held_bytes.hpp"

#include "runtime/free_memory.hpp"

namespace cq {

void HeldBytes::remove(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (!ex_) {
        return;
    }
    // Many smaller events let go leave as much behind as one large one.
    // Of two releases that pass the size together, the one that takes the count returns.
    if (released_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kLargeValueBytes &&
        released_.exchange(0, std::memory_order_relaxed) >= kLargeValueBytes) {
        return_free_memory(ex_);
    }
}

}  // namespace cq
