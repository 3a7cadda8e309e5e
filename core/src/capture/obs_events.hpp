#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cq {

// One obs-websocket event: its `eventType` and `eventData` (null when the event has none).
// Copies share the data, so handing one event to many streams copies no JSON.
struct ObsEvent {
    // The data is released without the library's own destructor, which would first gather
    // every element of a container in a list of its own. `bytes`, what the data takes, count in
    // `held` until its last holder releases it.
    ObsEvent(std::string type, Json data, std::shared_ptr<HeldBytes> held = {},
             std::size_t bytes = 0);

    const Json& event_data() const { return *data_; }

    std::string event_type;

  private:
    std::shared_ptr<const Json> data_;
};

// What one subscriber receives: the events published after it subscribed, in order.
class ObsEventStream {
  public:
    struct State;
    explicit ObsEventStream(std::shared_ptr<State> state);
    ObsEventStream(ObsEventStream&&) noexcept;
    ObsEventStream& operator=(ObsEventStream&&) noexcept;
    ~ObsEventStream();

    // The next event, or nothing once the stream has ended: the connection ended and every
    // earlier event was read, or the reader fell more than the buffer's capacity behind.
    // Cancellable (a timer raced against it with || is fine).
    boost::asio::awaitable<std::optional<ObsEvent>> next();

    // An event already buffered, without waiting; nothing when none is.
    std::optional<ObsEvent> try_next();

  private:
    std::shared_ptr<State> state_;
};

// What a stream does with an event once `capacity` are unread: it ends for good, or it keeps
// the first ones and lets later ones pass.
enum class StreamOverflow { Ends, KeepsFirst };

// Hands every published event to every stream subscribed at that moment. Each stream buffers at
// most `capacity` unread events; what one more does is the stream's StreamOverflow.
class ObsEventBroadcaster {
  public:
    static constexpr std::size_t kDefaultCapacity = 100;

    explicit ObsEventBroadcaster(std::size_t capacity = kDefaultCapacity);
    ~ObsEventBroadcaster();
    ObsEventBroadcaster(const ObsEventBroadcaster&) = delete;
    ObsEventBroadcaster& operator=(const ObsEventBroadcaster&) = delete;

    // Nothing once closed. A stream given `event_types` receives only events of those types;
    // others are never queued for it. Empty: every event. A stream that keeps the first events
    // never ends for falling behind: once `capacity` are unread, later ones pass it by.
    std::optional<ObsEventStream> subscribe(boost::asio::any_io_executor executor,
                                            std::vector<std::string> event_types = {},
                                            StreamOverflow overflow = StreamOverflow::Ends);
    // While a stream keeps the event, its `bytes` count in `held`; an event no stream wants
    // counts nowhere.
    void publish(std::string type, Json data, const std::shared_ptr<HeldBytes>& held = {},
                 std::size_t bytes = 0);
    // Streams end after the events they have not read yet.
    void close();
    bool closed() const;

  private:
    // With `mu_` held.
    bool wanted(const std::string& type) const;
    void queue(const std::shared_ptr<const ObsEvent>& shared);

    std::size_t capacity_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::vector<std::weak_ptr<ObsEventStream::State>> streams_;
};

}  // namespace cq
