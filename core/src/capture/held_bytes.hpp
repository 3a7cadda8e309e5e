#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>

namespace cq {

// The bytes that values read from one connection still hold after their message was read (the
// events queued for its streams), so that reading the next message counts them against the
// same bound. Their last holders give the bytes back as they release them, on any thread.
class HeldBytes {
  public:
    HeldBytes() = default;
    // Releases adding up to a large value then give the freed pages back to the system on `ex`.
    explicit HeldBytes(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

    std::size_t now() const { return held_.load(std::memory_order_relaxed); }
    void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(std::size_t bytes);

  private:
    boost::asio::any_io_executor ex_;
    std::atomic<std::size_t> held_{0};
    // Released since the last return to the system.
    std::atomic<std::size_t> released_{0};
};

}  // namespace cq
