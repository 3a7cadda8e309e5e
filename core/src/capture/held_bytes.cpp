#include "capture/held_bytes.hpp"

#include "runtime/free_memory.hpp"

#include <chrono>

namespace cq {

namespace {

// A value this large, let go, leaves pages worth giving back to the system.
constexpr std::size_t kLargeRelease = std::size_t{64} << 20;
// Blocks its other holders release meanwhile go with the second return.
constexpr std::chrono::milliseconds kLateReturn{1500};

}  // namespace

void HeldBytes::remove(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (ex_ && bytes >= kLargeRelease) {
        return_free_memory(ex_, kLateReturn);
    }
}

}  // namespace cq
