#include "capture/engine_stop.hpp"

#include "platform/x11_windows.hpp"
#include "runtime/logger.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace asio = boost::asio;

namespace cq {

asio::awaitable<EngineExit> wait_engine_exit(ChildProcess& child,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::atomic<bool>* cut_short) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The process is looked at before the deadline, so an exit seen on the last wake counts.
        auto exited = child.has_exited();
        if (!exited || *exited) {
            co_return EngineExit::Exited;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (cut_short && cut_short->load())) {
            co_return EngineExit::TimedOut;
        }
        timer.expires_at(std::min(now + ENGINE_EXIT_POLL, deadline));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> stop_engine_process(std::shared_ptr<ChildProcess> child,
                                          const std::atomic<bool>* cut_short) {
    const auto pid = child->pid();
    WindowSearch search{static_cast<std::uint32_t>(pid), {}};
    collect_windows(search);
    for (WindowId w : search.windows) {
        close_window(w);
    }
    auto deadline = std::chrono::steady_clock::now() + ENGINE_CLOSE_GRACE;
    if (co_await wait_engine_exit(*child, deadline, cut_short) == EngineExit::Exited) {
        log::out(
            fmt::format("[capture] motor de captura empaquetado cerrado limpio (pid {})", pid));
    } else {
        log::err(fmt::format(
            "[capture] el motor de captura empaquetado (pid {}) no respondió a tiempo; forzando "
            "cierre",
            pid));
        child->kill_and_wait();
    }
}

asio::awaitable<void> stop_engine(std::shared_ptr<AppState> state) {
    std::shared_ptr<ChildProcess> child;
    {
        // A launch under way holds the lock until its engine is stored; the first-run restart
        // holds it through its own stop. Waited for within the engine's grace time; past it,
        // the exit goes on.
        auto slot = co_await state->engine_process.lock_within(ENGINE_CLOSE_GRACE);
        if (slot) {
            child = std::exchange(**slot, nullptr);
        }
    }
    if (!child) {
        co_return;
    }
    co_await stop_engine_process(std::move(child));
}

}  // namespace cq
