#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cq {

using ResolvedEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using ResolveResult = std::expected<ResolvedEndpoints, boost::system::error_code>;

// Turns a host name and a port into addresses; may block for as long as the system's resolver
// takes.
using HostResolver = std::function<ResolveResult(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo).
ResolveResult resolve_with_system(const std::string& host, const std::string& port);

// Runs `resolver` on a thread of its own, so that one slow resolution never holds up another,
// and waits for it until `deadline`. Nothing when the deadline passes first: the resolution
// cannot be interrupted, so its thread is left to finish alone and its answer is dropped.
boost::asio::awaitable<std::optional<ResolveResult>> resolve_until(
    HostResolver resolver, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline);

}  // namespace cq
