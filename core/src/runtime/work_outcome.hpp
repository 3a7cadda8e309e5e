#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace cq {

// A work's value as it is kept after its end; a work without one ends with `std::monostate`.
template <class T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How a work ended: its exception, or else its value.
template <class T>
struct WorkOutcome {
    std::exception_ptr error;
    std::optional<StoredValue<T>> value;
};

// Awaits `work` and gives how it ended; never throws what the work threw.
template <class T>
boost::asio::awaitable<WorkOutcome<T>> outcome_of(boost::asio::awaitable<T> work) {
    WorkOutcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out.value.emplace();
        } else {
            T v = co_await std::move(work);
            out.value.emplace(std::move(v));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace cq
