#pragma once

#include "runtime/http_transfers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace cq {

namespace asio = boost::asio;

// The worker pool (one io_context run by N threads), the HTTP transfers that run on it, and the
// blocking pool for file work that would otherwise stall the workers. Destroying it stops and
// joins both pools, then drops every transfer still under way.
class Runtime {
  public:
    static constexpr unsigned kDefaultWorkers = 2;

    // `workers` 0: kDefaultWorkers.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }
    http::Transfers& http() { return http_; }

    // Stops the workers; pending work is dropped. Idempotent.
    void stop();

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    http::Transfers http_;  // after the context it runs on, so it goes first
    asio::thread_pool blocking_;
    std::vector<std::jthread> workers_;
};

}  // namespace cq
