#pragma once

#include "runtime/run_on_strand.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace cq {

namespace detail {

// The work's value or its exception, so that a failing work still counts as finished.
template <class T>
boost::asio::awaitable<std::pair<std::exception_ptr, std::optional<T>>> settle(
    boost::asio::awaitable<T> work) {
    std::exception_ptr failure;
    try {
        T value = co_await std::move(work);
        co_return std::pair<std::exception_ptr, std::optional<T>>{nullptr, std::move(value)};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::pair<std::exception_ptr, std::optional<T>>{failure, std::nullopt};
}

// The race of the work against its limit; run on a strand, since the end of either side
// cancels the other.
template <class T>
boost::asio::awaitable<std::optional<std::pair<std::exception_ptr, std::optional<T>>>> race_limit(
    std::chrono::milliseconds limit, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto settled = settle(std::move(work));
    auto expired = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(settled) || std::move(expired));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(first));
}

}  // namespace detail

// Runs `work` and waits for it at most `limit`. Nothing when the limit passed first: the work
// is then cancelled and has ended by the time this returns, so nothing it would have done later
// happens after the caller reports the time-out. The work must end on cancellation (every
// asynchronous wait of Asio does; blocking pool jobs do not). Its exceptions reach the caller.
// The work runs on a strand of its own, so its end and the limit's never meet on two threads.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_time_limit(std::chrono::milliseconds limit,
                                                             boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto race = detail::race_limit(limit, std::move(work));
    auto outcome = co_await run_on_strand(strand, std::move(race));
    if (!outcome) {
        co_return std::nullopt;
    }
    if (outcome->first) {
        std::rethrow_exception(outcome->first);
    }
    co_return std::move(outcome->second);
}

}  // namespace cq
