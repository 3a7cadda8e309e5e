// A transfer that is given up (its task cancelled, or the program ending) stops at once: its
// connection closes and its body source is not read again.

#include "runtime/http_transfers.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

// A listening socket on 127.0.0.1 that accepts one connection and reads only what it is told.
class RawServer {
  public:
    RawServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RawServer() {
        if (conn_ >= 0) {
            ::close(conn_);
        }
        ::close(listen_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Accepts the connection and reads until the request's head has arrived.
    bool accept_head(std::chrono::milliseconds limit) {
        if (!readable(listen_, limit)) {
            return false;
        }
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (!readable(conn_, limit)) {
                return false;
            }
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) {
                return false;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads whatever is still queued; true once the peer has closed (end of stream or reset).
    bool closed_within(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            if (!readable(conn_, 50ms)) {
                continue;
            }
            ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

  private:
    static bool readable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

    int listen_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
};

// A large upload whose reads are counted.
http::Request counted_upload(const std::string& url, std::atomic<int>& reads) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.timeouts = {60s, 10s};
    req.stream = http::BodySource{std::uint64_t{1} << 30, [&reads](char* buf, std::size_t n) {
                                      ++reads;
                                      std::memset(buf, 'x', n);
                                      return std::expected<std::size_t, std::string>(n);
                                  }};
    return req;
}

// Sends, but gives up after `limit`; true when the limit won.
asio::awaitable<bool> send_at_most(http::Transfers& transfers, http::Request req,
                                   std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto sending = transfers.send(std::move(req));
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto either = std::move(sending) || std::move(waiting);
    auto first = co_await std::move(either);
    co_return first.index() == 1;
}

TEST(HttpTransfers, CancelledCallClosesItsConnectionAndReadsNoMore) {
    Runtime rt{2};
    RawServer server;
    std::atomic<int> reads{0};
    auto req = counted_upload(server.url("/api/analyze"), reads);
    auto gave_up = asio::co_spawn(rt.executor(), send_at_most(rt.http(), std::move(req), 500ms),
                                  asio::use_future);
    ASSERT_TRUE(server.accept_head(5s));
    // The server reads no more, so the upload is stuck mid-body when the limit passes.
    ASSERT_EQ(gave_up.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(gave_up.get());
    int reads_at_cancel = reads.load();
    EXPECT_GT(reads_at_cancel, 0);
    EXPECT_TRUE(server.closed_within(2s));
    EXPECT_EQ(rt.http().in_flight(), 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reads.load(), reads_at_cancel);
}

asio::awaitable<void> send_and_mark(http::Transfers& transfers, http::Request req,
                                    std::atomic<bool>& resumed) {
    co_await transfers.send(std::move(req));
    resumed = true;
}

TEST(HttpTransfers, EndingTheProgramDropsTransfersUnderWay) {
    RawServer server;
    std::atomic<bool> resumed{false};
    {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        http::Transfers transfers(io);
        http::Request req;
        req.method = "GET";
        req.url = server.url("/api/profile");
        asio::co_spawn(io, send_and_mark(transfers, std::move(req), resumed), asio::detached);
        std::thread runner([&io] { io.run(); });
        EXPECT_TRUE(server.accept_head(5s));
        EXPECT_EQ(transfers.in_flight(), 1u);
        io.stop();
        runner.join();
    }
    EXPECT_TRUE(server.closed_within(2s));
    EXPECT_FALSE(resumed.load());
}

// Sends a request that holds `held` (as an upload holds its open clip) from a frame that holds
// it too, and marks its resumption.
asio::awaitable<void> send_holding(http::Transfers& transfers, std::string url,
                                   std::shared_ptr<int> held, std::atomic<bool>& resumed) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.stream = http::BodySource{1 << 20, [held](char* buf, std::size_t n) {
                                      std::memset(buf, 'x', n);
                                      return std::expected<std::size_t, std::string>(n);
                                  }};
    co_await transfers.send(std::move(req));
    resumed = true;
}

TEST(HttpTransfers, EndingTheProgramFreesEveryBegunCall) {
    enum class Reached { Begun, UnderWay };
    for (Reached reached : {Reached::Begun, Reached::UnderWay}) {
        SCOPED_TRACE(reached == Reached::Begun ? "begun" : "under way");
        RawServer server;
        std::atomic<bool> resumed{false};
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> seen = held;
        {
            asio::io_context io;
            auto work = asio::make_work_guard(io);
            http::Transfers transfers(io);
            asio::co_spawn(io, send_holding(transfers, server.url("/api/analyze"), held, resumed),
                           asio::detached);
            held.reset();
            if (reached == Reached::Begun) {
                // One handler at a time, until the call is handed to the transfer engine's
                // strand, which never gets to it.
                while (transfers.in_flight() == 0 && io.run_one() > 0) {
                }
                EXPECT_EQ(transfers.in_flight(), 1u);
            } else {
                std::thread runner([&io] { io.run(); });
                EXPECT_TRUE(server.accept_head(5s));
                io.stop();
                runner.join();
            }
        }
        // The request with its body source, and the frames that waited for it, are gone.
        EXPECT_TRUE(seen.expired());
        EXPECT_FALSE(resumed.load());
    }
}

}  // namespace
}  // namespace cq
