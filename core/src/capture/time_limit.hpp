#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace cq {

// Runs `work` as a task of its own and waits for it at most `limit`. Nothing when the limit
// passed first: the work is then abandoned (it keeps running until it ends by itself and its
// result is dropped), so it must own whatever it uses. A result that is ready when the limit
// passes still counts.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_time_limit(std::chrono::milliseconds limit,
                                                             boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    using Outcome = std::pair<std::exception_ptr, std::optional<T>>;
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    asio::co_spawn(ex, std::move(work), [channel](std::exception_ptr e, T value) {
        Outcome out{e, std::nullopt};
        if (!e) {
            out.second.emplace(std::move(value));
        }
        channel->try_send(boost::system::error_code{}, std::move(out));
    });
    asio::steady_timer timer(ex, limit);
    auto first = co_await (channel->async_receive(asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    std::optional<Outcome> outcome;
    if (first.index() == 0) {
        outcome = std::move(std::get<0>(first));
    } else {
        channel->try_receive([&](boost::system::error_code, Outcome o) { outcome = std::move(o); });
    }
    if (!outcome) {
        co_return std::nullopt;
    }
    if (outcome->first) {
        std::rethrow_exception(outcome->first);
    }
    co_return std::move(outcome->second);
}

}  // namespace cq
