#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace cq {

// Gives the allocator's free memory back to the system, on `ex` rather than on the caller's
// path: at once, and once more after `later` for the blocks their holders released meanwhile.
// After a large peak the allocator keeps most freed pages otherwise.
void return_free_memory(const boost::asio::any_io_executor& ex, std::chrono::milliseconds later);

}  // namespace cq
