#pragma once

#include "runtime/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace cq::http {

// Runs every HTTP transfer of the program on the event loop, any number at a time, without a
// thread of its own: one libcurl multi handle whose sockets and timer are watched by Asio.
//
// Threads: the io_context may be run by several threads; every touch of the multi handle (adding,
// removing, socket and timer events, curl's callbacks) happens on one strand, so curl is never
// entered twice at once. Preparing a request's easy handle happens on the caller's thread, before
// the handle is handed to that strand.
//
// Destroy it only when no thread runs the io_context any more (the runtime does so after joining
// its workers): every transfer still under way is then removed and freed, and its connection
// closed, so nothing more is sent; the calls waiting for them never resume.
class Transfers {
  public:
    explicit Transfers(boost::asio::io_context& io);
    ~Transfers();
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Sends one request on a connection of its own and waits for its outcome. The time limits
    // count from this call. Nothing is retried. When the awaiting task is cancelled, the
    // transfer is removed and its connection closed at once, and the call ends with
    // `operation_aborted`.
    boost::asio::awaitable<Result> send(Request req);

    // How many calls are under way (for tests).
    std::size_t in_flight() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace cq::http
