#pragma once

#include "runtime/work_outcome.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace cq {

namespace detail {

template <class T>
using StrandSignature = void(std::exception_ptr, std::optional<StoredValue<T>>);

// One run of a work on a strand. The spawn of the work owns it; the waiting task holds none of
// it, so a work dropped unfinished (the runtime ending) frees the waiter's frames too.
template <class T>
struct StrandRun {
    boost::asio::cancellation_signal cancel;  // emitted on the strand only
    std::move_only_function<void(std::exception_ptr, std::optional<StoredValue<T>>)> resume;
};

// The completion of the work's spawn. It owns the run: the spawned thread keeps its
// cancellation state in the run's signal until its very end, after the work's frame is gone.
template <class T>
struct KeepStrandRun {
    std::shared_ptr<StrandRun<T>> run;
    void operator()(std::exception_ptr) const {}
};

template <class T>
boost::asio::awaitable<void> drive_on_strand(StrandRun<T>* run, boost::asio::awaitable<T> work) {
    WorkOutcome<T> ended = co_await outcome_of(std::move(work));
    auto resume = std::move(run->resume);
    resume(ended.error, std::move(ended.value));
}

}  // namespace detail

// Runs `work` on `strand` and gives its value or rethrows its exception. Every step of the work,
// its cancellation included, happens on the strand: a cancellation of the waiting task is posted
// there instead of reaching into the work from the waiter's thread (Asio's cancellation state is
// not thread-safe). The wait ends only once the work has ended.
template <class T, class Strand>
boost::asio::awaitable<T> run_on_strand(Strand strand, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    using Run = detail::StrandRun<T>;
    auto run = std::make_shared<Run>();
    // Plain pointers into this frame: g++ 12 may destroy temporaries inside co_await twice, so
    // the initiation is a named object that owns nothing.
    std::shared_ptr<Run>* run_ptr = &run;
    asio::awaitable<T>* work_ptr = &work;
    auto initiate = [run_ptr, work_ptr, strand](auto handler) {
        std::shared_ptr<Run> r = std::move(*run_ptr);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        r->resume = [h = std::move(handler), ex](std::exception_ptr e,
                                                 std::optional<StoredValue<T>> v) mutable {
            asio::post(ex, [h = std::move(h), e, v = std::move(v)]() mutable {
                std::move(h)(e, std::move(v));
            });
        };
        if (slot.is_connected()) {
            std::weak_ptr<Run> weak = r;
            slot.assign([weak, strand](asio::cancellation_type type) {
                asio::post(strand, [weak, type] {
                    if (auto live = weak.lock()) {
                        live->cancel.emit(type);
                    }
                });
            });
        }
        auto slot_of_work = r->cancel.slot();
        Run* driven = r.get();
        asio::co_spawn(
            strand, detail::drive_on_strand(driven, std::move(*work_ptr)),
            asio::bind_cancellation_slot(slot_of_work, detail::KeepStrandRun<T>{std::move(r)}));
    };
    // The work's exception, the first argument, is rethrown here by the awaiting machinery.
    [[maybe_unused]] auto value =
        co_await asio::async_initiate<decltype(asio::use_awaitable), detail::StrandSignature<T>>(
            initiate, asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace cq
