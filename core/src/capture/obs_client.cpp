#include "capture/obs_client.hpp"

#include "capture/answer_request_id.hpp"
#include "capture/obs_auth.hpp"
#include "capture/obs_message.hpp"
#include "json/value_release.hpp"
#include "runtime/awaitable_mutex.hpp"
#include "runtime/run_on_strand.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace cq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The answer of one request as the receive task hands it over.
struct Answer {
    bool ok = false;
    std::uint16_t code = 0;
    std::optional<std::string> comment;
    Json data;
};

using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;
using Strand = asio::strand<asio::any_io_executor>;

// A closing handshake (after OBS's close frame) that takes longer ends the connection anyway.
constexpr std::chrono::seconds kClosingLimit{5};

// A buffer grown past this by one large message gives its memory back afterwards.
constexpr std::size_t kKeptBufferCapacity = std::size_t{8} << 20;

// However little of the connection's bound is left, a message this small still reaches the
// reader, which then refuses it if it does not fit. A larger message than the room left is
// refused while it is read: its text is followed for an answer's request id and dropped piece by
// piece. Either way its request can be told at once.
constexpr std::size_t kLeastBuffer = std::size_t{64} << 10;

// The connection's receive buffer: every part it hands to the WebSocket for reading leaves
// room for the reader's padding behind it, so a whole message never needs a second copy to get
// it, and the buffer grows to the message's size, not to twice that.
class PaddedReadBuffer {
  public:
    using const_buffers_type = beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

    explicit PaddedReadBuffer(std::size_t max_text)
        : max_text_(max_text), buf_(max_text + kObsMessagePadding) {}

    // The next message may take at most `room` bytes with its padding (never less than a small
    // message needs), and never more than the connection's largest message.
    void limit_to(std::size_t room) {
        const std::size_t text = room > kObsMessagePadding ? room - kObsMessagePadding : 0;
        buf_.max_size(std::min(max_text_, std::max(text, kLeastBuffer)) + kObsMessagePadding);
    }

    std::size_t size() const { return buf_.size(); }
    std::size_t max_size() const { return buf_.max_size() - kObsMessagePadding; }
    std::size_t capacity() const {
        return buf_.capacity() < kObsMessagePadding ? 0 : buf_.capacity() - kObsMessagePadding;
    }
    const_buffers_type data() const { return buf_.data(); }
    mutable_buffers_type prepare(std::size_t n) {
        auto room = buf_.prepare(n + kObsMessagePadding);
        return mutable_buffers_type(room.data(), n);
    }
    void commit(std::size_t n) { buf_.commit(n); }
    void consume(std::size_t n) { buf_.consume(n); }

    // The text read so far, followed by at least kObsMessagePadding bytes of the buffer.
    std::string_view padded_text() const {
        return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
    }
    // What the buffer has allocated.
    std::size_t held_bytes() const { return buf_.capacity(); }
    void shrink_to_fit() { buf_.shrink_to_fit(); }

  private:
    std::size_t max_text_;
    beast::flat_buffer buf_;
};

// Empties the buffer for the next message, giving back what a large one grew it to.
void clear_buffer(PaddedReadBuffer& buf) {
    buf.consume(buf.size());
    if (buf.held_bytes() > kKeptBufferCapacity) {
        buf.shrink_to_fit();
    }
}

// How reading the next message into the buffer ended.
struct MessageRead {
    boost::system::error_code ec;
    // False for a message larger than the buffer's room, which was dropped as it was read.
    bool held = true;
    // Of a message dropped so: the request id, when it was an answer.
    std::optional<std::string> refused_id;
};

// Reads the next message into `buf` if it fits there, asking `room` (the bound left, as for
// PaddedReadBuffer::limit_to) again before giving up: values let go meanwhile make room. Beast's
// own whole-message read would fail the stream on a message larger than the buffer's room, so
// it is read piece by piece, within that room.
template <class Room>
asio::awaitable<MessageRead> read_next_message(websocket::stream<beast::tcp_stream>& ws,
                                               PaddedReadBuffer& buf, Room room) {
    for (;;) {
        // Never asked to read with no room left: a limit of 0 would read without one.
        if (buf.size() >= buf.max_size()) {
            buf.limit_to(room());
            if (buf.size() >= buf.max_size()) {
                break;
            }
        }
        auto [ec, n] = co_await ws.async_read_some(buf, buf.max_size() - buf.size(), use_tuple);
        if (ec) {
            co_return MessageRead{ec, true, std::nullopt};
        }
        if (ws.is_message_done()) {
            co_return MessageRead{{}, true, std::nullopt};
        }
    }
    AnswerRequestIdScan scan;
    for (;;) {
        scan.feed(buf.padded_text());
        buf.consume(buf.size());
        if (ws.is_message_done()) {
            break;
        }
        auto [ec, n] = co_await ws.async_read_some(buf, buf.max_size(), use_tuple);
        if (ec) {
            co_return MessageRead{ec, true, std::nullopt};
        }
    }
    co_return MessageRead{{}, false, scan.finish()};
}

// The message held in `buf`, read within its bounds; the buffer is emptied for the next one.
std::optional<Json> take_message(ObsMessageReader& reader, PaddedReadBuffer& buf) {
    auto msg = reader.read(buf.padded_text(), buf.held_bytes());
    clear_buffer(buf);
    return msg;
}

// The `d` object of a message with the given op, if the message is one.
template <class J>
J* payload_of(J& msg, int op) {
    auto o = msg.find("op");
    auto d = msg.find("d");
    if (o == msg.end() || d == msg.end() || !o->is_number_integer() || !d->is_object() ||
        o->template get<std::int64_t>() != op) {
        return nullptr;
    }
    return &*d;
}

std::optional<std::string> string_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    auto v = it->get<std::int64_t>();
    if (v < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

// Moves the answer's data out of `d`: peer data is never copied.
std::optional<Answer> read_response(Json& d, std::string& id) {
    auto rid = string_field(d, "requestId");
    auto status = d.find("requestStatus");
    if (!rid || status == d.end() || !status->is_object()) {
        return std::nullopt;
    }
    auto result = status->find("result");
    auto code = unsigned_field(*status, "code");
    if (result == status->end() || !result->is_boolean() || !code || *code > 0xffff) {
        return std::nullopt;
    }
    Answer a;
    a.ok = result->get<bool>();
    a.code = static_cast<std::uint16_t>(*code);
    a.comment = string_field(*status, "comment");
    if (auto data = d.find("responseData"); data != d.end()) {
        a.data = std::move(*data);
    }
    id = std::move(*rid);
    return a;
}

}  // namespace

struct ObsClient::Impl {
    Impl(Strand s, ObsConnectOptions o) : strand(s), ws(s), options(std::move(o)) {}

    Strand strand;
    websocket::stream<beast::tcp_stream> ws;
    ObsConnectOptions options;
    AwaitableMutex send_mutex;

    std::mutex table_mu;
    bool ended = false;
    std::unordered_map<std::string, std::shared_ptr<Slot>> waiting;

    std::atomic<std::uint64_t> next_id{1};
    // The receive task holds the broadcaster; it lives exactly as long as that task.
    std::weak_ptr<ObsEventBroadcaster> events;

    // `bytes`: what the message's value holds, counted in `held` while an event of it is kept.
    void handle(Json& msg, ObsEventBroadcaster& broadcaster, const std::shared_ptr<HeldBytes>& held,
                std::size_t bytes) {
        if (Json* d = payload_of(msg, 7)) {
            std::string id;
            auto answer = read_response(*d, id);
            if (!answer) {
                if (auto rid = string_field(*d, "requestId")) {
                    fail_unreadable(*rid);
                }
                return;
            }
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard lk(table_mu);
                auto it = waiting.find(id);
                if (it != waiting.end()) {
                    slot = std::move(it->second);
                    waiting.erase(it);
                }
            }
            if (!slot || !slot->try_send(boost::system::error_code{}, std::move(*answer))) {
                json::release_value(answer->data);
            }
        } else if (Json* d = payload_of(msg, 5)) {
            auto type = string_field(*d, "eventType");
            if (!type) {
                return;
            }
            auto data = d->find("eventData");
            Json event_data = data == d->end() ? Json() : std::move(*data);
            broadcaster.publish(std::move(*type), std::move(event_data), held, bytes);
        }
    }

    // An answer the reader refused: its request, if it still waits, fails at once instead of
    // waiting out its time limit.
    void refuse_answer(std::string_view text) {
        if (auto id = scan_answer_request_id(text)) {
            fail_unreadable(*id);
        }
    }

    void fail_unreadable(const std::string& id) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lk(table_mu);
            auto it = waiting.find(id);
            if (it == waiting.end()) {
                return;
            }
            slot = std::move(it->second);
            waiting.erase(it);
        }
        slot->try_send(asio::error::message_size, Answer{});
    }

    void end_waiting() {
        std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lk(table_mu);
            ended = true;
            slots.swap(waiting);
        }
        for (auto& [id, slot] : slots) {
            slot->close();
        }
    }

    bool has_ended() {
        std::lock_guard lk(table_mu);
        return ended;
    }
};

namespace {

asio::awaitable<void> receive_loop(std::shared_ptr<ObsClient::Impl> impl,
                                   std::shared_ptr<ObsEventBroadcaster> events) {
    PaddedReadBuffer buf(impl->options.max_message_size);
    ObsMessageReader reader;
    // One bound for all the connection holds: the receive buffer, the reader's parser and the
    // value being read, and the events still kept for the streams.
    auto held = std::make_shared<HeldBytes>();
    auto room = [&] {
        const std::size_t kept = held->now() + reader.kept_bytes();
        return kObsMessageMemoryBound - std::min(kept, kObsMessageMemoryBound);
    };
    for (;;) {
        buf.limit_to(room());
        auto read = co_await read_next_message(impl->ws, buf, room);
        if (read.ec) {
            break;
        }
        if (!read.held) {
            if (read.refused_id) {
                impl->fail_unreadable(*read.refused_id);
            }
            // The buffer grew to all the room there was while the message was dropped.
            clear_buffer(buf);
            continue;
        }
        // Undecodable messages, and those over the reader's bounds, are skipped; an answer among
        // them ends its request.
        auto msg = reader.read(buf.padded_text(), buf.held_bytes() + held->now());
        if (!msg) {
            impl->refuse_answer(buf.padded_text());
        }
        clear_buffer(buf);
        if (msg) {
            impl->handle(*msg, *events, held, reader.last_value_bytes());
            json::release_value(*msg);
        }
    }
    // A failed connection (a silent peer among them) lets its socket go now, not when dropped.
    beast::get_lowest_layer(impl->ws).close();
    // Streams and subscriptions end first, so whoever sees AnswerLost also sees NotConnected.
    events->close();
    impl->end_waiting();
}

// Removes a request's slot however the wait ends (answer, time limit, cancellation).
struct SlotEraser {
    ObsClient::Impl* impl;
    std::string id;
    ~SlotEraser() {
        std::lock_guard lk(impl->table_mu);
        impl->waiting.erase(id);
    }
};

// One request's whole life on the connection's strand: write, answer or time limit, and the
// caller's cancellation, so no cancellation crosses threads.
asio::awaitable<std::expected<Json, ObsError>> request_on_strand(
    std::shared_ptr<ObsClient::Impl> impl, std::string id, std::string frame) {
    auto slot = std::make_shared<Slot>(impl->strand, 1);
    {
        std::lock_guard lk(impl->table_mu);
        // Nobody could answer: fail at once instead of waiting.
        if (impl->ended) {
            co_return std::unexpected(ObsError::make(ObsErrorKind::NotConnected));
        }
        impl->waiting.emplace(id, slot);
    }
    SlotEraser eraser{impl.get(), id};

    {
        auto guard = co_await impl->send_mutex.lock();
        impl->ws.text(true);
        // Cancelling a WebSocket write half-way would tear the stream down, so a started write
        // always finishes; a cancellation that came meanwhile is seen right after it.
        auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
        auto [ec, n] = co_await impl->ws.async_write(asio::buffer(frame), unbound);
        if (ec) {
            co_return std::unexpected(ObsError::make(ObsErrorKind::SendFailed, ec.message()));
        }
    }
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::AnswerLost, "cancelled"));
    }

    asio::steady_timer timer(impl->strand, impl->options.answer_timeout);
    auto answered = slot->async_receive(use_tuple);
    auto expired = timer.async_wait(use_tuple);
    auto outcome = co_await (std::move(answered) || std::move(expired));
    if (outcome.index() == 1) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::AnswerLost, "no answer in time"));
    }
    auto& [rec, answer] = std::get<0>(outcome);
    if (rec == asio::error::message_size) {
        co_return std::unexpected(
            ObsError::make(ObsErrorKind::AnswerUnreadable,
                           "the answer is not a readable answer or over the reader's bounds"));
    }
    if (rec) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::AnswerLost, rec.message()));
    }
    if (!answer.ok) {
        co_return std::unexpected(ObsError::request_failed(answer.code, answer.comment));
    }
    co_return std::move(answer.data);
}

bool timed_out(const boost::system::error_code& ec) {
    return ec == beast::error::timeout;
}

}  // namespace

ObsClient::ObsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ObsClient::~ObsClient() {
    // Closing the socket ends the pending read, and with it the receive task.
    asio::post(impl_->strand, [impl = impl_] { beast::get_lowest_layer(impl->ws).close(); });
}

bool ObsClient::connected() const {
    auto events = impl_->events.lock();
    return events && !events->closed();
}

std::expected<ObsEventStream, ObsError> ObsClient::subscribe_events(
    std::vector<std::string> event_types, StreamOverflow overflow) {
    auto events = impl_->events.lock();
    if (!events) {
        return std::unexpected(ObsError::make(ObsErrorKind::NotConnected));
    }
    auto stream = events->subscribe(impl_->strand, std::move(event_types), overflow);
    if (!stream) {
        return std::unexpected(ObsError::make(ObsErrorKind::NotConnected));
    }
    return std::move(*stream);
}

asio::awaitable<std::expected<Json, ObsError>> ObsClient::send_request(
    std::string request_type, std::optional<Json> request_data) {
    auto impl = impl_;
    std::string id = std::to_string(impl->next_id.fetch_add(1));

    std::string frame;
    try {
        if (request_data && !request_data->is_object()) {
            co_return std::unexpected(
                ObsError::make(ObsErrorKind::SerializeFailed, "request data is not an object"));
        }
        Json d;
        d["requestType"] = std::move(request_type);
        d["requestId"] = id;
        if (request_data) {
            d["requestData"] = std::move(*request_data);
        }
        Json msg;
        msg["op"] = 6;
        msg["d"] = std::move(d);
        frame = msg.dump();
    } catch (const Json::exception& e) {
        co_return std::unexpected(ObsError::make(ObsErrorKind::SerializeFailed, e.what()));
    }

    auto request = request_on_strand(impl, std::move(id), std::move(frame));
    co_return co_await run_on_strand(impl->strand, std::move(request));
}

asio::awaitable<std::expected<std::shared_ptr<ObsClient>, ObsError>> connect_obs(
    std::string host, std::uint16_t port, std::optional<std::string> password) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    ObsConnectOptions defaults;
    auto r = co_await connect_obs(std::move(host), port, std::move(password), std::move(defaults));
    co_return r;
}

namespace {

// Steps 1 to 3 of a connection, run on the connection's strand like every use of its stream.
asio::awaitable<std::expected<std::shared_ptr<ObsClient::Impl>, ObsError>> open_and_identify(
    std::shared_ptr<ObsClient::Impl> impl, std::string host, std::uint16_t port,
    std::optional<std::string> password) {
    using R = std::expected<std::shared_ptr<ObsClient::Impl>, ObsError>;
    auto fail = [](ObsErrorKind kind, std::string cause = {}) -> R {
        return std::unexpected(ObsError::make(kind, std::move(cause)));
    };
    auto& ws = impl->ws;
    auto& tcp = beast::get_lowest_layer(ws);
    const auto& opts = impl->options;

    // 1-2: ws://{host}:{port}: name resolution, TCP and opening handshake share one limit.
    const auto connect_deadline = std::chrono::steady_clock::now() + opts.connect_timeout;
    std::string port_text = std::to_string(port);
    // The system's resolver would take an empty name for the local machine.
    if (host.empty()) {
        co_return fail(ObsErrorKind::ConnectFailed,
                       "the URL ws://:" + port_text + " names no host");
    }
    auto resolved = co_await resolve_until(opts.resolve_host, host, port_text, connect_deadline);
    if (!resolved) {
        co_return fail(ObsErrorKind::ConnectTimedOut, "name resolution");
    }
    if (!*resolved) {
        co_return fail(ObsErrorKind::ConnectFailed, resolved->error().message());
    }
    tcp.expires_at(connect_deadline);
    auto [cec, endpoint] = co_await tcp.async_connect(**resolved, use_tuple);
    if (cec) {
        co_return fail(timed_out(cec) ? ObsErrorKind::ConnectTimedOut : ObsErrorKind::ConnectFailed,
                       cec.message());
    }
    ws.read_message_max(opts.max_message_size);
    std::string host_header = host + ":" + port_text;
    auto [hec] = co_await ws.async_handshake(host_header, "/", use_tuple);
    if (hec) {
        co_return fail(timed_out(hec) ? ObsErrorKind::ConnectTimedOut : ObsErrorKind::ConnectFailed,
                       hec.message());
    }

    // 3: Hello, Identify, Identified. Any failure drops the connection with `impl`.
    PaddedReadBuffer buf(opts.max_message_size);
    ObsMessageReader reader;
    auto read_message = [&]() -> asio::awaitable<std::optional<Json>> {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        if (ec) {
            co_return std::nullopt;
        }
        co_return take_message(reader, buf);
    };

    tcp.expires_after(opts.hello_timeout);
    auto hello = co_await read_message();
    const Json* hd = hello ? payload_of(*hello, 0) : nullptr;
    auto hello_rpc = hd ? unsigned_field(*hd, "rpcVersion") : std::nullopt;
    if (!hello_rpc) {
        co_return fail(ObsErrorKind::HandshakeFailed, "no Hello");
    }
    std::optional<std::string> auth;
    if (auto a = hd->find("authentication"); a != hd->end() && a->is_object() && password) {
        auto challenge = string_field(*a, "challenge");
        auto salt = string_field(*a, "salt");
        if (!challenge || !salt) {
            co_return fail(ObsErrorKind::HandshakeFailed, "bad authentication request");
        }
        auth = obs_auth_string(*password, *salt, *challenge);
    }
    Json identify_data;
    identify_data["rpcVersion"] = *hello_rpc;
    if (auth) {
        identify_data["authentication"] = *auth;
    }
    Json identify;
    identify["op"] = 1;
    identify["d"] = std::move(identify_data);
    std::string identify_text = identify.dump();

    tcp.expires_after(opts.identified_timeout);
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(identify_text), use_tuple);
    if (wec) {
        co_return fail(ObsErrorKind::HandshakeFailed, wec.message());
    }
    auto identified = co_await read_message();
    if (!identified || !payload_of(*identified, 2)) {
        co_return fail(ObsErrorKind::HandshakeFailed, "no Identified");
    }
    // From here the WebSocket keeps itself alive instead: the stream's own timer must be the
    // only one.
    tcp.expires_never();
    websocket::stream_base::timeout keep_alive;
    keep_alive.handshake_timeout = kClosingLimit;
    keep_alive.idle_timeout = opts.idle_limit;
    keep_alive.keep_alive_pings = true;
    ws.set_option(keep_alive);

    co_return impl;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ObsClient>, ObsError>> connect_obs(
    std::string host, std::uint16_t port, std::optional<std::string> password,
    ObsConnectOptions options) {
    using R = std::expected<std::shared_ptr<ObsClient>, ObsError>;
    auto fail = [](ObsErrorKind kind, std::string cause = {}) -> R {
        return std::unexpected(ObsError::make(kind, std::move(cause)));
    };
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto fresh = std::make_shared<ObsClient::Impl>(strand, std::move(options));
    auto opening = open_and_identify(std::move(fresh), std::move(host), port, std::move(password));
    auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    auto impl = std::move(*opened);
    const auto& opts = impl->options;

    // 4: receive task and client.
    auto events = std::make_shared<ObsEventBroadcaster>();
    impl->events = events;
    asio::co_spawn(impl->strand, receive_loop(impl, std::move(events)), [](std::exception_ptr) {});
    auto client = std::make_shared<ObsClient>(impl);

    // 5-6: versions.
    std::string get_version = "GetVersion";
    auto version = co_await client->send_request(std::move(get_version));
    if (!version) {
        co_return std::unexpected(version.error());
    }
    std::optional<SemVer> obs_version;
    std::optional<SemVer> ws_version;
    std::optional<std::uint64_t> rpc;
    if (version->is_object()) {
        auto o = string_field(*version, "obsVersion");
        auto w = string_field(*version, "obsWebSocketVersion");
        obs_version = o ? SemVer::parse(*o) : std::nullopt;
        ws_version = w ? SemVer::parse(*w) : std::nullopt;
        rpc = unsigned_field(*version, "rpcVersion");
    }
    if (!obs_version || !ws_version || !rpc || *rpc > 0xffffffffu) {
        co_return fail(ObsErrorKind::AnswerUnreadable, "GetVersion");
    }
    if (!opts.obs_version.matches(*obs_version)) {
        ObsError e = ObsError::make(ObsErrorKind::ObsVersionRejected);
        e.version = obs_version->to_string();
        e.requirement = opts.obs_version.text;
        co_return std::unexpected(std::move(e));
    }
    if (!opts.websocket_version.matches(*ws_version)) {
        ObsError e = ObsError::make(ObsErrorKind::WebSocketVersionRejected);
        e.version = ws_version->to_string();
        e.requirement = opts.websocket_version.text;
        co_return std::unexpected(std::move(e));
    }
    if (*rpc != opts.rpc_version) {
        ObsError e = ObsError::make(ObsErrorKind::RpcVersionRejected);
        e.requested_rpc = opts.rpc_version;
        e.reported_rpc = static_cast<std::uint32_t>(*rpc);
        co_return std::unexpected(std::move(e));
    }
    co_return client;
}

}  // namespace cq
