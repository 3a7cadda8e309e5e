#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace cq {

namespace detail {
template <class R>
struct BlockingSignature {
    using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by `fn` reach the caller. Built from plain handlers: g++ 12 miscompiles a
// capturing coroutine lambda handed to co_spawn (captured strings were freed twice).
template <class Fn>
auto run_blocking(boost::asio::thread_pool& pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Signature = typename detail::BlockingSignature<R>::type;
    auto work = std::make_shared<Fn>(std::move(fn));
    auto initiation = [&pool](auto handler, std::shared_ptr<Fn> job) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool, [handler = std::move(handler), job, ex]() mutable {
            auto result = std::make_shared<std::optional<Stored>>();
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) {
                    (*job)();
                    result->emplace();
                } else {
                    result->emplace((*job)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            job.reset();  // the function's captures go on the pool, before the caller resumes
            boost::asio::post(ex, [handler = std::move(handler), error, result]() mutable {
                if constexpr (std::is_void_v<R>) {
                    std::move(handler)(error);
                } else if (error) {
                    std::move(handler)(error, R{});
                } else {
                    std::move(handler)(nullptr, std::move(**result));
                }
            });
        });
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        initiation, boost::asio::use_awaitable, std::move(work));
}

}  // namespace cq
