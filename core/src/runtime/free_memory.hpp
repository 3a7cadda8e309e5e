#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>

namespace cq {

// What a value or message of this size leaves behind when it is let go is worth giving back to
// the system. Well above what a session's ticks handle (a screenshot answer of 1 to 2 MB, its
// decoded image), whose blocks the allocator keeps for the next tick.
inline constexpr std::size_t kLargeValueBytes = std::size_t{8} << 20;

// Values a large message or line handed on are released by their takers soon after this.
inline constexpr std::chrono::milliseconds kLateFreeMemoryReturn{1500};

// Gives the allocator's free memory back to the system, on `ex` rather than on the caller's
// path: at once, and once more after `later` for the blocks their holders released meanwhile.
// After a large peak the allocator keeps most freed pages otherwise.
void return_free_memory(const boost::asio::any_io_executor& ex,
                        std::chrono::milliseconds later = kLateFreeMemoryReturn);

// The same at once on the caller's thread, for callers without an executor.
void return_free_memory_now();

}  // namespace cq
