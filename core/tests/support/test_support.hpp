#pragma once

#include "runtime/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/time_scale.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace cq::test {

// Runs one coroutine on a fresh io_context (single thread) to completion and returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

// How long run_on waits by default: far beyond any coroutine a test drives, well within
// CTest's own limit.
inline constexpr std::chrono::seconds kRunLimit = scaled(std::chrono::seconds{120});

// Runs one coroutine on the runtime's workers and waits for its value; a coroutine still running
// at `limit` fails the test (the exception reaches GoogleTest) instead of holding it.
template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> aw, std::chrono::seconds limit = kRunLimit) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(aw), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("the coroutine did not end within the test's limit");
    }
    return done.get();
}

// Sends one request on an event loop and transfers of its own, start to end.
http::Result perform_http(http::Request req);

// A port on 127.0.0.1 that refuses connections (bound once, never listened on).
std::uint16_t refused_port();

// Whether a TCP port of all interfaces can be bound now (the packaged engine's fixed port is free).
bool port_free(std::uint16_t port);

// A temporary folder removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

// Things found where a small regular file is expected, each of which must be neither waited on
// nor read whole: a FIFO without writer, a link to /dev/zero and a regular file of 2 MiB.
enum class OddFile { Fifo, DevZeroLink, TwoMiB };
inline const std::vector<OddFile> kOddFiles = {OddFile::Fifo, OddFile::DevZeroLink,
                                               OddFile::TwoMiB};
std::string odd_file_name(OddFile kind);
// Puts `kind` at `p`, replacing whatever was there.
void make_odd_file(const std::filesystem::path& p, OddFile kind);

// Runs `work` on a thread of its own and tells whether it ended within `limit`. One still
// waiting then (on a FIFO at `fifo`, say) is released by opening the FIFO from this side, so the
// test fails instead of hanging.
bool ends_without_waiting(const std::function<void()>& work, const std::filesystem::path& fifo,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// `inner` wrapped in `levels` JSON arrays ("[[inner]]" for two), or in `levels` objects with the
// key "a" when `objects` is set ({"a":{"a":inner}}, an empty `inner` written as null).
std::string nested_json(std::size_t levels, std::string_view inner = "", bool objects = false);

// `count` keys whose standard hashes fall into the first `window` slots of a table of `slots` (a
// power of two): in an open-addressing table they form one cluster, and each insertion walks it.
std::vector<std::string> colliding_keys(std::size_t count, std::size_t slots, std::size_t window);

}  // namespace cq::test
