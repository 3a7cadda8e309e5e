#pragma once

#include "capture/host_resolution.hpp"
#include "capture/obs_error.hpp"
#include "capture/obs_events.hpp"
#include "capture/semver.hpp"
#include "json/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cq {

// A live connection that receives nothing at all for this long is taken as lost; halfway
// through, a ping asks OBS for a sign of life.
inline constexpr std::chrono::seconds kObsIdleLimit{20};

// What a connection demands of OBS and how long it waits. The product always uses the
// defaults; tests may loosen the versions (to drive an older OBS) or shorten the waits.
struct ObsConnectOptions {
    VersionRequirement obs_version = VersionRequirement::at_least(30);
    VersionRequirement websocket_version = VersionRequirement::caret(5);
    std::uint32_t rpc_version = 1;
    // Name resolution, TCP connection and WebSocket opening handshake together.
    std::chrono::milliseconds connect_timeout{30'000};
    // How the host name is resolved (run on a thread of its own within the connect limit).
    HostResolver resolve_host = resolve_with_system;
    std::chrono::milliseconds hello_timeout{5'000};
    std::chrono::milliseconds identified_timeout{5'000};
    // Per request, then AnswerLost.
    std::chrono::milliseconds answer_timeout{30'000};
    // Once identified: silence for this long ends the connection.
    std::chrono::milliseconds idle_limit = kObsIdleLimit;
    // Larger incoming messages end the connection.
    std::size_t max_message_size = 64u << 20;
};

// One live obs-websocket 5 connection. Never copied; dropping it ends the connection at once
// (no closing handshake) and ends every stream subscribed from it.
class ObsClient {
  public:
    struct Impl;
    explicit ObsClient(std::shared_ptr<Impl> impl);
    ~ObsClient();
    ObsClient(const ObsClient&) = delete;
    ObsClient& operator=(const ObsClient&) = delete;

    // Sends one request and gives its `responseData` (null when the answer carries none).
    // `request_data`, when given, must be a JSON object; it is left out of the message
    // otherwise. Requests from several tasks may be in flight at once.
    boost::asio::awaitable<std::expected<Json, ObsError>> send_request(
        std::string request_type, std::optional<Json> request_data = std::nullopt);

    // A stream of the events that arrive from now on, or NotConnected once the connection ended.
    // Given `event_types`, the stream queues only events of those types (all when empty);
    // `overflow` tells what it does once it is a hundred events behind.
    std::expected<ObsEventStream, ObsError> subscribe_events(
        std::vector<std::string> event_types = {}, StreamOverflow overflow = StreamOverflow::Ends);

    // False once the connection has ended (the receive task finished).
    bool connected() const;

  private:
    std::shared_ptr<Impl> impl_;
};

// Opens ws://host:port, performs the handshake (authenticating when OBS asks and a password is
// given), starts the receive task and checks OBS's versions with GetVersion.
boost::asio::awaitable<std::expected<std::shared_ptr<ObsClient>, ObsError>> connect_obs(
    std::string host, std::uint16_t port, std::optional<std::string> password);

// The same with other requirements or waits; for tests only.
boost::asio::awaitable<std::expected<std::shared_ptr<ObsClient>, ObsError>> connect_obs(
    std::string host, std::uint16_t port, std::optional<std::string> password,
    ObsConnectOptions options);

}  // namespace cq
