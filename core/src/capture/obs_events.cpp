/*
 * Fans out OBS events from one publisher to many subscribers. The broadcaster holds weak pointers
 * to each stream's shared State. publish wraps the data once in an ObsEvent, whose payload is
 * reference-counted, and queue pushes that pointer to every live, interested stream and signals
 * its wake channel. Readers pop from their own deque through next or try_next. close marks every
 * stream ended, so readers drain what is buffered and then stop. Locks are always taken
 * broadcaster first, then stream.
 */
#include "capture/obs_events.hpp"

#include "json/value_release.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace cq {

namespace asio = boost::asio;

namespace {

// An event's data, released element by element when its last holder goes; its bytes stop
// counting only once they are released.
struct ReleasedJson {
    // The bytes are added here and removed in the destructor, so they count for exactly as long as
    // the last ObsEvent copy holds the data.
    ReleasedJson(Json v, std::shared_ptr<HeldBytes> h, std::size_t n)
        : value(std::move(v)), held(std::move(h)), bytes(n) {
        if (held) {
            held->add(bytes);
        }
    }
    ~ReleasedJson() {
        json::release_value(value);
        if (held) {
            held->remove(bytes);
        }
    }
    ReleasedJson(const ReleasedJson&) = delete;
    ReleasedJson& operator=(const ReleasedJson&) = delete;
    Json value;
    std::shared_ptr<HeldBytes> held;
    std::size_t bytes;
};

}  // namespace

ObsEvent::ObsEvent(std::string type, Json data, std::shared_ptr<HeldBytes> held_bytes,
                   std::size_t bytes)
    : event_type(std::move(type)) {
    auto held = std::make_shared<ReleasedJson>(std::move(data), std::move(held_bytes), bytes);
    const Json* value = &held->value;
    // Aliasing pointer: it points at the value but owns the whole ReleasedJson, so the custom
    // release runs when the last copy of the event goes.
    data_ = std::shared_ptr<const Json>(std::move(held), value);
}

struct ObsEventStream::State {
    State(asio::any_io_executor ex, std::vector<std::string> types, StreamOverflow o)
        : event_types(std::move(types)), overflow(o), wake(std::move(ex), 1) {}

    bool wants(const std::string& type) const {
        // An empty list accepts every type; otherwise the lookup is a linear search.
        return event_types.empty() || std::ranges::find(event_types, type) != event_types.end();
    }

    const std::vector<std::string> event_types;
    const StreamOverflow overflow;
    std::mutex mu;
    std::deque<std::shared_ptr<const ObsEvent>> queue;
    bool ended = false;
    bool lagged = false;
    // Holds at most one pending wake-up; a reader re-checks the queue after each.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

ObsEventStream::ObsEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ObsEventStream::ObsEventStream(ObsEventStream&&) noexcept = default;
ObsEventStream& ObsEventStream::operator=(ObsEventStream&&) noexcept = default;
ObsEventStream::~ObsEventStream() = default;

asio::awaitable<std::optional<ObsEvent>> ObsEventStream::next() {
    // The local copy keeps the state alive across each suspension of the coroutine.
    auto s = state_;
    if (!s) {
        co_return std::nullopt;
    }
    for (;;) {
        {
            std::lock_guard lk(s->mu);
            // Checked before the queue: once lagged, the queue has been cleared and the stream
            // reports its end at once.
            if (s->lagged) {
                co_return std::nullopt;
            }
            if (!s->queue.empty()) {
                auto ev = std::move(s->queue.front());
                s->queue.pop_front();
                // Copying out the ObsEvent copies its type and shares the data pointer.
                co_return *ev;
            }
            // Checked after the queue, so events buffered before close are still read.
            if (s->ended) {
                co_return std::nullopt;
            }
        }
        // The channel holds one signal, so several publishes may collapse into one wake; the loop
        // re-checks the whole queue after each.
        co_await s->wake.async_receive(asio::use_awaitable);
    }
}

std::optional<ObsEvent> ObsEventStream::try_next() {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lk(state_->mu);
    // Empty and ended look alike here; only next tells them apart.
    if (state_->lagged || state_->queue.empty()) {
        return std::nullopt;
    }
    auto ev = std::move(state_->queue.front());
    state_->queue.pop_front();
    return *ev;
}

ObsEventBroadcaster::ObsEventBroadcaster(std::size_t capacity) : capacity_(capacity) {}

ObsEventBroadcaster::~ObsEventBroadcaster() {
    close();
}

std::optional<ObsEventStream> ObsEventBroadcaster::subscribe(asio::any_io_executor executor,
                                                             std::vector<std::string> event_types,
                                                             StreamOverflow overflow) {
    std::lock_guard lk(mu_);
    if (closed_) {
        return std::nullopt;
    }
    auto state = std::make_shared<ObsEventStream::State>(std::move(executor),
                                                         std::move(event_types), overflow);
    streams_.push_back(state);
    return ObsEventStream(std::move(state));
}

void ObsEventBroadcaster::publish(std::string type, Json data,
                                  const std::shared_ptr<HeldBytes>& held, std::size_t bytes) {
    std::shared_ptr<const ObsEvent> shared;
    {
        std::lock_guard lk(mu_);
        // The byte count goes to `held` only when some stream wants the type; otherwise the event
        // counts nowhere.
        const bool kept = !closed_ && wanted(type);
        shared = std::make_shared<const ObsEvent>(std::move(type), std::move(data),
                                                  kept ? held : nullptr, bytes);
        // queue does nothing once closed, so the event is still built but reaches no stream.
        queue(shared);
    }
    // An event nobody wanted is released here, outside the lock.
}

bool ObsEventBroadcaster::wanted(const std::string& type) const {
    return std::ranges::any_of(streams_, [&](const auto& weak) {
        auto s = weak.lock();
        return s && s->wants(type);
    });
}

void ObsEventBroadcaster::queue(const std::shared_ptr<const ObsEvent>& shared) {
    if (closed_) {
        return;
    }
    // Expired entries are pruned on every publish, so dropped streams do not pile up.
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    for (auto& weak : streams_) {
        auto s = weak.lock();
        if (!s || !s->wants(shared->event_type)) {
            continue;
        }
        {
            std::lock_guard slk(s->mu);
            if (s->lagged) {
                continue;
            }
            // With capacity 100 and Ends, the 101st unread event clears the queue and marks the
            // stream lagged. KeepsFirst keeps the 100 and drops the new event without waking the
            // reader.
            if (s->queue.size() >= capacity_) {
                if (s->overflow == StreamOverflow::KeepsFirst) {
                    continue;
                }
                s->lagged = true;
                s->queue.clear();
            } else {
                s->queue.push_back(shared);
            }
        }
        // This also wakes after lagging, so a waiting reader returns its end.
        s->wake.try_send(boost::system::error_code{});
    }
}

void ObsEventBroadcaster::close() {
    std::lock_guard lk(mu_);
    if (closed_) {
        return;
    }
    // Repeat calls return early; the destructor relies on this.
    closed_ = true;
    for (auto& weak : streams_) {
        if (auto s = weak.lock()) {
            {
                std::lock_guard slk(s->mu);
                s->ended = true;
            }
            s->wake.try_send(boost::system::error_code{});
        }
    }
    // Once cleared and closed, the broadcaster no longer tracks any stream, and subscribe refuses
    // new ones.
    streams_.clear();
}

bool ObsEventBroadcaster::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

}  // namespace cq
