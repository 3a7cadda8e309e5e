#include "capture/host_resolution.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace asio = boost::asio;

namespace cq {

namespace {

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ResolveResult)>;

// What the resolving thread shares with the waiter. The answer is posted to the waiter's
// executor and handed to the channel there: a channel's shutdown (when the event loop ends)
// does not take the channel's lock, so no other thread may use it. The waiter empties
// `executor` when it leaves, so a late answer never reaches an executor that may be gone.
struct Pending {
    std::mutex mu;
    std::optional<asio::any_io_executor> executor;
    std::weak_ptr<Channel> channel;
};

struct LeaveOnExit {
    std::shared_ptr<Pending> pending;
    ~LeaveOnExit() {
        std::lock_guard lk(pending->mu);
        pending->executor.reset();
    }
};

}  // namespace

ResolveResult resolve_with_system(const std::string& host, const std::string& port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    ResolvedEndpoints out;
    for (const auto& entry : results) {
        out.push_back(entry.endpoint());
    }
    return out;
}

asio::awaitable<std::optional<ResolveResult>> resolve_until(
    HostResolver resolver, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    auto pending = std::make_shared<Pending>();
    pending->executor = ex;
    pending->channel = channel;
    LeaveOnExit leave{pending};

    try {
        std::thread([pending, resolver = std::move(resolver), host = std::move(host),
                     port = std::move(port)] {
            ResolveResult result = resolver(host, port);
            std::lock_guard lk(pending->mu);
            if (pending->executor) {
                asio::post(*pending->executor,
                           [channel = pending->channel, result = std::move(result)]() mutable {
                               if (auto open = channel.lock()) {
                                   open->try_send(boost::system::error_code{}, std::move(result));
                               }
                           });
            }
        }).detach();
    } catch (const std::system_error& e) {
        co_return ResolveResult(std::unexpected(
            boost::system::error_code(e.code().value(), boost::system::system_category())));
    }

    asio::steady_timer timer(ex, deadline);
    auto first = co_await (channel->async_receive(asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
        co_return std::move(std::get<0>(first));
    }
    co_return std::nullopt;
}

}  // namespace cq
