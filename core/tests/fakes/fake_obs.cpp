/*
 * Runs an in-process imitation of the obs-websocket server on its own io_context thread. Each
 * accepted socket becomes a Session. Its read loop checks messages, performs the handshake and
 * turns op 6 requests into Outcomes through Impl::execute, which changes FakeObsState under mu. A
 * writer coroutine then sends the session's queued Out items in order. Scripted FakeObsRules,
 * taken per request, can replace or alter an answer. The public FakeObs methods run on callers'
 * threads: they read or change state, rules and logs under mu and wait on cv, while anything that
 * touches sessions is posted to the io thread.
 */
#include "fakes/fake_obs.hpp"

#include "capture/obs_auth.hpp"
#include "support/time_scale.hpp"

#include <fmt/format.h>
#include <spng.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

namespace cq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// The real server writes its messages with sorted keys ("d" before "op").
using Wire = nlohmann::json;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so every co_await
// here checks ec itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Intents are bit flags matched against a session's subscription mask. kIntentAll sets the eleven
// low bits and is the mask a session keeps until Identify or Reidentify replaces it.
constexpr std::uint32_t kIntentGeneral = 1;
constexpr std::uint32_t kIntentScenes = 1 << 2;
constexpr std::uint32_t kIntentInputs = 1 << 3;
constexpr std::uint32_t kIntentOutputs = 1 << 6;
constexpr std::uint32_t kIntentAll = (1 << 11) - 1;

// Accepts only a string that is wholly a decimal int: "12" gives 12, while "", "12x" or an
// out-of-range value give nullopt.
std::optional<int> to_int(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Draws n characters from the 64-symbol alphabet with one std::random_device call each. It
// supplies each connection's challenge and salt.
std::string random_text(std::size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += alphabet[rd() % 64];
    }
    return s;
}

// Encodes a w by h 8-bit RGB PNG with every channel set to 0x40; 1280 by 720 means 2,764,800 raw
// bytes before compression. Any libspng failure leaves out empty and is thrown as runtime_error,
// so a caller never receives an empty image.
std::string png_of_size(int w, int h) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3, 0x40);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(w);
    ihdr.height = static_cast<std::uint32_t>(h);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    int rc =
        spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t len = 0;
    int err = 0;
    void* buf = rc == 0 ? spng_get_png_buffer(ctx, &len, &err) : nullptr;
    std::string out;
    if (buf) {
        out.assign(static_cast<const char*>(buf), len);
        free(buf);
    }
    spng_ctx_free(ctx);
    if (out.empty()) {
        throw std::runtime_error("PNG encoding failed");
    }
    return out;
}

// A null match fits any data. Otherwise data must be an object holding every top-level key of
// match with an equal value, so {"sceneName":"A"} fits {"sceneName":"A","x":1} but not
// {"sceneName":"B"}. Nested values are compared whole.
bool json_subset(const Json& match, const Wire& data) {
    if (match.is_null()) {
        return true;
    }
    if (!data.is_object()) {
        return false;
    }
    for (auto& [k, v] : match.items()) {
        auto it = data.find(k);
        if (it == data.end() || Wire(v) != *it) {
            return false;
        }
    }
    return true;
}

// The outcome of one request against the state.
struct Outcome {
    // 100 is the only code response() reports as success, and the only one under which it attaches
    // data.
    std::uint16_t code = 100;
    std::optional<std::string> comment;
    std::optional<Wire> data;
    // Data serialised once and reused: a set screenshot is answered at once, as OBS does.
    std::shared_ptr<const std::string> raw_data;
    // An event to broadcast after the request's answer, or before it for an event-first rule;
    // intent picks which subscribers get it.
    struct Event {
        std::string type;
        Wire data;
        std::uint32_t intent;
    };
    std::vector<Event> events;
    // Set by SaveReplayBuffer. The clip is written later, outside execute, because save_replay()
    // takes mu and execute already holds it.
    bool save_replay = false;

    static Outcome fail(std::uint16_t code, std::optional<std::string> comment = std::nullopt) {
        Outcome o;
        o.code = code;
        o.comment = std::move(comment);
        return o;
    }
};

// Reads a required field; sets `error` when it is missing or of another type.
const Wire* field(const Wire& data, const char* key, Wire::value_t type,
                  std::optional<Outcome>& error) {
    // Once error is set, every later call returns nullptr. A request can therefore read several
    // fields in a row and check error once, and the first failure is the one reported.
    if (error) {
        return nullptr;
    }
    if (!data.is_object()) {
        error = Outcome::fail(301, "Your request data is missing or invalid (non-object)");
        return nullptr;
    }
    auto it = data.find(key);
    // A null value counts as missing and gives 300, not the wrong-type 401.
    if (it == data.end() || it->is_null()) {
        error = Outcome::fail(300, fmt::format("Your request is missing the `{}` field.", key));
        return nullptr;
    }
    // An integer field accepts both signed and unsigned JSON integers; any other type must match
    // exactly.
    bool ok = type == Wire::value_t::number_integer ? it->is_number_integer() : it->type() == type;
    if (!ok) {
        error = Outcome::fail(401, fmt::format("The field value of `{}` has the wrong type.", key));
        return nullptr;
    }
    return &*it;
}

// One queued write: text to send, a close frame when close is set, or an abrupt socket close when
// drop is set. The writer checks drop first, then close.
struct Out {
    std::string text;
    std::optional<websocket::close_reason> close;
    bool drop = false;
};

}  // namespace

// --- faults and names -------------------------------------------------------------------------

FakeObsFault FakeObsFault::no_answer() {
    FakeObsFault f;
    f.kind = Kind::NoAnswer;
    return f;
}
FakeObsFault FakeObsFault::wrong_id() {
    FakeObsFault f;
    f.kind = Kind::WrongId;
    return f;
}
FakeObsFault FakeObsFault::close(std::uint16_t code, std::string reason) {
    FakeObsFault f;
    f.kind = Kind::Close;
    f.code = code;
    f.text = std::move(reason);
    return f;
}
FakeObsFault FakeObsFault::drop() {
    FakeObsFault f;
    f.kind = Kind::Drop;
    return f;
}
FakeObsFault FakeObsFault::refuse(std::uint16_t code, std::string comment) {
    FakeObsFault f;
    f.kind = Kind::Refuse;
    f.code = code;
    f.text = std::move(comment);
    return f;
}
FakeObsFault FakeObsFault::delayed(std::chrono::milliseconds delay) {
    FakeObsFault f;
    f.kind = Kind::Delay;
    f.delay = delay;
    return f;
}
FakeObsFault FakeObsFault::event_burst(int count, std::string event_type) {
    FakeObsFault f;
    f.kind = Kind::EventBurst;
    f.count = count;
    f.text = std::move(event_type);
    return f;
}
FakeObsFault FakeObsFault::event_first(std::string event_type, Json data) {
    FakeObsFault f;
    f.kind = Kind::EventFirst;
    f.text = std::move(event_type);
    f.data = std::move(data);
    return f;
}

// The text is later spliced in as raw responseData without any check that it is JSON.
FakeObsFault FakeObsFault::raw_answer(std::string response_data) {
    FakeObsFault f;
    f.kind = Kind::RawAnswer;
    f.text = std::move(response_data);
    return f;
}

// Splits at the first two colons only: "close:4000:bye: now" gives kind "close", code 4000 and
// reason "bye: now". Kinds without arguments reject any colon, "delay" takes exactly one argument,
// and an unknown kind or a bad number gives nullopt.
std::optional<FakeObsFault> parse_fake_obs_fault(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // At most three parts: the last one (a reason, comment or type) may hold colons.
    while (parts.size() < 2) {
        auto colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            break;
        }
        parts.emplace_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.emplace_back(text.substr(start));
    const std::string& kind = parts[0];
    auto arg = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    if (kind == "no-answer" && parts.size() == 1) {
        return FakeObsFault::no_answer();
    }
    if (kind == "wrong-id" && parts.size() == 1) {
        return FakeObsFault::wrong_id();
    }
    if (kind == "drop" && parts.size() == 1) {
        return FakeObsFault::drop();
    }
    // The code must be a whole number from 0 to 65535, and a missing code fails to_int. The third
    // part, possibly empty, becomes the close reason or the refusal comment.
    if (kind == "close" || kind == "refuse") {
        auto code = to_int(arg(1));
        if (!code || *code < 0 || *code > 0xffff) {
            return std::nullopt;
        }
        auto c = static_cast<std::uint16_t>(*code);
        return kind == "close" ? FakeObsFault::close(c, arg(2)) : FakeObsFault::refuse(c, arg(2));
    }
    if (kind == "delay") {
        auto ms = to_int(arg(1));
        if (!ms || *ms < 0 || parts.size() != 2) {
            return std::nullopt;
        }
        return FakeObsFault::delayed(std::chrono::milliseconds(*ms));
    }
    // "event-burst:3" sends three CustomEvent events, and "event-burst:3:Foo" sends three Foo
    // events.
    if (kind == "event-burst") {
        auto n = to_int(arg(1));
        if (!n || *n < 0) {
            return std::nullopt;
        }
        return FakeObsFault::event_burst(*n, parts.size() > 2 ? arg(2) : "CustomEvent");
    }
    if (kind == "event-first") {
        // Twelve is the length of "event-first:", so everything after it, colons included, is the
        // event type. A bare "event-first" gives an empty type, which makes the rule save a replay
        // before answering instead of sending a scripted event.
        return FakeObsFault::event_first(parts.size() > 1 ? std::string(text.substr(12)) : "");
    }
    return std::nullopt;
}

std::optional<FakeObsProfile> parse_fake_obs_profile(std::string_view text) {
    if (text == "32.2.1") {
        return FakeObsProfile::Obs32;
    }
    if (text == "30.0.2") {
        return FakeObsProfile::Obs30;
    }
    if (text == "29.0.2") {
        return FakeObsProfile::Obs29;
    }
    return std::nullopt;
}

// Only these five spellings are accepted; anything else gives nullopt.
std::optional<FakeObsHandshake> parse_fake_obs_handshake(std::string_view text) {
    if (text == "normal") {
        return FakeObsHandshake::Normal;
    }
    if (text == "no-websocket") {
        return FakeObsHandshake::NoWebSocket;
    }
    if (text == "no-hello") {
        return FakeObsHandshake::NoHello;
    }
    if (text == "event-before-hello") {
        return FakeObsHandshake::EventBeforeHello;
    }
    if (text == "no-identified") {
        return FakeObsHandshake::NoIdentified;
    }
    return std::nullopt;
}

// --- the server ----------------------------------------------------------------------------------

struct Session;

// options, io, acceptor, thread and port are fixed once construction ends. The fields from mu to
// uuid_counter are shared with callers' threads and guarded by mu, and cv is notified whenever a
// counter or log grows. sessions is touched only on the io thread.
struct FakeObs::Impl {
    explicit Impl(FakeObsOptions o) : options(std::move(o)), acceptor(io) {}

    FakeObsOptions options;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::uint16_t port = 0;

    // Shared with callers' threads.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    FakeObsState state;
    std::vector<FakeObsRule> rules;
    FakeObsHandshake handshake = FakeObsHandshake::Normal;
    // Set by set_screenshot. While it is empty, execute builds a fresh PNG for each screenshot
    // request.
    std::optional<std::string> screenshot;
    // The set screenshot's responseData text, by image format.
    std::map<std::string, std::shared_ptr<const std::string>> screenshot_answers;
    std::vector<FakeObsRequest> log;
    std::vector<std::string> raw;
    // identified counts every successful Identify and never goes down, while open counts
    // connections currently inside Session::run.
    std::size_t identified = 0;
    std::size_t open = 0;
    std::size_t written = 0;  // messages written whole, on every connection
    // Called on the io thread for every logged request, with mu not held.
    std::function<void(const FakeObsRequest&)> callback;
    std::uint64_t uuid_counter = 0;

    // The fake's thread only.
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
    // Session ids start at 1 and are never reused.
    std::uint64_t next_session = 1;

    // Profile facts.
    bool uuids() const { return options.profile == FakeObsProfile::Obs32; }
    // Only the Obs32 profile reports uuids and the extra scene fields, and only Obs29 lacks
    // SetRecordDirectory and monitor_capture.
    bool scene_fields() const { return options.profile == FakeObsProfile::Obs32; }
    bool record_dir_setter() const { return options.profile != FakeObsProfile::Obs29; }
    bool monitor_capture() const { return options.profile != FakeObsProfile::Obs29; }
    // When options.input_kinds is set, it replaces the whole list. Otherwise the list has six
    // kinds, plus monitor_capture when the profile has it.
    std::vector<std::string> input_kinds() const {
        if (options.input_kinds) {
            return *options.input_kinds;
        }
        std::vector<std::string> kinds = {"color_source_v3",
                                          "image_source",
                                          "ffmpeg_source",
                                          "xshm_input",
                                          "pipewire-desktop-capture-source",
                                          "pipewire-screen-capture-source"};
        if (monitor_capture()) {
            kinds.push_back("monitor_capture");
        }
        return kinds;
    }
    // An explicit options.obs_version wins. The final return covers values outside the enum.
    std::string obs_version() const {
        if (options.obs_version) {
            return *options.obs_version;
        }
        switch (options.profile) {
            case FakeObsProfile::Obs32:
                return "32.2.1";
            case FakeObsProfile::Obs30:
                return "30.0.2";
            case FakeObsProfile::Obs29:
                return "29.0.2";
        }
        return "32.2.1";
    }
    std::string websocket_version() const {
        if (options.websocket_version) {
            return *options.websocket_version;
        }
        switch (options.profile) {
            case FakeObsProfile::Obs32:
                return "5.6.2";
            case FakeObsProfile::Obs30:
                return "5.3.4";
            case FakeObsProfile::Obs29:
                return "5.1.0";
        }
        return "5.6.2";
    }

    // Called under mu or before the io thread starts. Counter 1 gives
    // "fa4e0001-fa4e-4b5d-8c6e-000000000001": the first group is 0xfa4e0000 plus the counter in
    // hex and the last group is the counter itself, so uuids are distinct and predictable within
    // one FakeObs.
    std::string new_uuid() {
        ++uuid_counter;
        return fmt::format("{:08x}-fa4e-4b5d-8c6e-{:012x}", 0xfa4e0000u + uuid_counter,
                           uuid_counter);
    }

    // The first rule whose type is empty or equal and whose match fits the data wins, and a copy
    // is returned. A positive times counts down and the rule is erased at zero, so times 2 fires
    // twice; zero or negative times never runs out.
    std::optional<FakeObsRule> take_rule(const std::string& type, const Wire& data) {
        std::lock_guard lk(mu);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if ((it->request_type.empty() || it->request_type == type) &&
                json_subset(it->match, data)) {
                FakeObsRule r = *it;
                if (it->times > 0 && --it->times == 0) {
                    rules.erase(it);
                }
                return r;
            }
        }
        return std::nullopt;
    }

    Outcome execute(const std::string& type, const Wire& data);
    std::optional<std::string> save_replay();

    void broadcast(const std::string& type, const Wire& data, std::uint32_t intent);
    asio::awaitable<void> accept_loop();
};

// sessions keeps only a weak_ptr, while run(), writer() and any delayed answer each hold a
// shared_ptr. The Session ends when all of them finish. Its own fields are touched only on the io
// thread.
struct Session : std::enable_shared_from_this<Session> {
    Session(FakeObs::Impl& o, tcp::socket s, std::uint64_t i)
        : owner(o), ws(std::move(s)), wake(owner.io), quiet(owner.io), id(i) {
        // A timer set to the far future never fires by itself, so a wait on it ends only when
        // cancel() is called. That is how send wakes the writer and release_held wakes a silent
        // read loop.
        wake.expires_at(asio::steady_timer::time_point::max());
        quiet.expires_at(asio::steady_timer::time_point::max());
    }
    // Closes a still-held descriptor so a silent connection's socket is not left open.
    ~Session() { release_held(); }

    FakeObs::Impl& owner;
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    // Ends the wait of a silent connection.
    asio::steady_timer quiet;
    // The socket of a silent connection, taken from the stream so that nobody reads it.
    int held = -1;
    std::uint64_t id;
    std::deque<Out> outq;
    bool identified = false;
    // Once closed is set, send discards new items, and incoming messages are still logged but no
    // longer handled.
    bool closed = false;
    std::uint32_t subscriptions = kIntentAll;
    // Both stay empty when no password is configured.
    std::string challenge;
    std::string salt;

    // After closed nothing more is queued. Otherwise the item joins outq, and the cancel wakes a
    // writer waiting on wake.
    void send(Out o) {
        if (closed) {
            return;
        }
        outq.push_back(std::move(o));
        wake.cancel();
    }
    void send_json(const Wire& msg) { send(Out{msg.dump(), std::nullopt, false}); }
    void send_close(std::uint16_t code, std::string reason) {
        websocket::close_reason r(code);
        r.reason = std::move(reason);
        send(Out{{}, r, false});
    }
    void send_event(const std::string& type, const Wire& data, std::uint32_t intent) {
        Wire d{{"eventType", type}, {"eventIntent", intent}};
        if (!data.is_null()) {
            d["eventData"] = data;
        }
        send_json(Wire{{"op", 5}, {"d", d}});
    }
    // Closes the socket without a close frame, so the peer just sees the connection end. closed
    // stops further sends, and the cancel lets the writer notice and return.
    void drop() {
        closed = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        release_held();
        wake.cancel();
    }
    // Takes the descriptor out of the stream, which ends its pending read, but keeps it open in
    // held: the peer sees neither a close nor any answer. serve then waits on quiet until drop()
    // releases the descriptor.
    void go_silent() {
        if (closed) {
            return;
        }
        closed = true;
        beast::error_code ec;
        // The pending read ends unanswered; the descriptor stays open with us.
        held = beast::get_lowest_layer(ws).socket().release(ec);
        wake.cancel();
    }
    void release_held() {
        if (held >= 0) {
            ::close(held);
            held = -1;
        }
        quiet.cancel();
    }

    // The keep_alive argument holds the Session while the writer waits. The loop ends when the
    // queue is empty after closed, or on a drop, a close or a failed write, and items queued
    // behind a close or drop are never sent. written counts only messages fully written.
    asio::awaitable<void> writer(std::shared_ptr<Session> /*keep_alive*/) {
        for (;;) {
            while (outq.empty() && !closed) {
                co_await wake.async_wait(use_tuple);
            }
            if (outq.empty()) {
                co_return;
            }
            Out o = std::move(outq.front());
            outq.pop_front();
            if (o.drop) {
                drop();
                co_return;
            }
            if (o.close) {
                closed = true;
                co_await ws.async_close(*o.close, use_tuple);
                co_return;
            }
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(o.text), use_tuple);
            if (ec) {
                co_return;
            }
            {
                std::lock_guard lk(owner.mu);
                ++owner.written;
            }
            owner.cv.notify_all();
        }
    }

    // mode is read once per connection, so set_handshake affects only connections accepted later.
    // open counts this connection until serve returns. closed and the cancel then let the writer
    // send what is still queued and exit.
    asio::awaitable<void> run(std::shared_ptr<Session> self) {
        FakeObsHandshake mode;
        {
            std::lock_guard lk(owner.mu);
            mode = owner.handshake;
            ++owner.open;
        }
        co_await serve(self, mode);
        closed = true;
        wake.cancel();
        {
            std::lock_guard lk(owner.mu);
            --owner.open;
        }
        owner.cv.notify_all();
    }

    asio::awaitable<void> serve(std::shared_ptr<Session> self, FakeObsHandshake mode) {
        // The socket is read and discarded without ever answering the WebSocket upgrade, so a
        // client's handshake hangs until it gives up or the connection ends.
        if (mode == FakeObsHandshake::NoWebSocket) {
            char sink[256];
            for (;;) {
                auto [ec, n] = co_await beast::get_lowest_layer(ws).socket().async_read_some(
                    asio::buffer(sink), use_tuple);
                if (ec) {
                    co_return;
                }
            }
        }
        // The writer starts only after the upgrade, because it writes frames on ws.
        auto [aec] = co_await ws.async_accept(use_tuple);
        if (aec) {
            co_return;
        }
        // 64u << 20 allows 64 MiB per incoming message.
        ws.read_message_max(64u << 20);
        // OBS writes each message as one frame, however large.
        ws.auto_fragment(false);
        asio::co_spawn(owner.io, writer(self), asio::detached);

        // EventBeforeHello sends an event instead of Hello, so no Hello follows at all, and
        // NoHello sends nothing. With a password, Hello carries a fresh 44-character challenge and
        // salt that identify() checks against.
        if (mode == FakeObsHandshake::EventBeforeHello) {
            send_event("CustomEvent", Wire{{"early", true}}, kIntentGeneral);
        } else if (mode != FakeObsHandshake::NoHello) {
            Wire d{{"obsWebSocketVersion", owner.websocket_version()}, {"rpcVersion", 1}};
            if (owner.options.password) {
                challenge = random_text(44);
                salt = random_text(44);
                d["authentication"] = Wire{{"challenge", challenge}, {"salt", salt}};
            }
            send_json(Wire{{"op", 0}, {"d", d}});
        }

        beast::flat_buffer buf;
        for (;;) {
            // After a read error the loop ends unless the connection has gone silent. In that case
            // it waits on quiet, whose waits end only when release_held cancels it and resets
            // held.
            auto [ec, n] = co_await ws.async_read(buf, use_tuple);
            if (ec) {
                // A silent connection stays open until it is dropped.
                while (held >= 0) {
                    co_await quiet.async_wait(use_tuple);
                }
                co_return;
            }
            // Every message received is recorded in raw, even after closed, and waiters on cv are
            // woken; only messages that arrive before closed are handled.
            std::string text = beast::buffers_to_string(buf.data());
            buf.consume(buf.size());
            {
                std::lock_guard lk(owner.mu);
                owner.raw.push_back(text);
            }
            owner.cv.notify_all();
            if (closed) {
                continue;
            }
            handle(text, mode);
        }
    }

    // Checks in order for a JSON object (4002), an integer op (4003) and an object d (4003).
    // Before identification only op 1 is allowed, and in NoIdentified mode a valid op 1 is
    // swallowed so the client is never Identified. After identification, op 1 closes with 4008, op
    // 3 updates the mask and answers op 2, op 6 is a request and any other op closes with 4006.
    void handle(const std::string& text, FakeObsHandshake mode) {
        Wire msg = Wire::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) {
            send_close(4002, "Unable to decode the message.");
            return;
        }
        auto op = msg.find("op");
        if (op == msg.end() || !op->is_number_integer()) {
            send_close(4003, "Your request is missing an `op`.");
            return;
        }
        auto d = msg.find("d");
        if (d == msg.end() || !d->is_object()) {
            send_close(4003, "Your payload is missing data (`d`).");
            return;
        }
        int code = op->get<int>();
        if (!identified) {
            if (code != 1) {
                send_close(4007,
                           "You attempted to send a non-Identify message while not identified.");
                return;
            }
            if (mode == FakeObsHandshake::NoIdentified) {
                return;
            }
            identify(*d);
            return;
        }
        if (code == 1) {
            send_close(4008, "You are already Identified with the obs-websocket server.");
        } else if (code == 3) {
            if (auto s = d->find("eventSubscriptions"); s != d->end() && s->is_number_integer()) {
                subscriptions = s->get<std::uint32_t>();
            }
            send_json(Wire{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
        } else if (code == 6) {
            request(*d);
        } else {
            send_close(4006, "Your request opcode is not valid.");
        }
    }

    // rpcVersion must be present, an integer and equal to 1. With a password, authentication must
    // equal obs_auth_string of the password with this connection's salt and challenge; without
    // one, authentication is not read. Only then is the session marked identified, the shared
    // count raised and op 2 sent.
    void identify(const Wire& d) {
        auto rpc = d.find("rpcVersion");
        if (rpc == d.end()) {
            send_close(4003, "Your payload's data is missing an `rpcVersion`.");
            return;
        }
        if (!rpc->is_number_integer()) {
            send_close(4004, "Your `rpcVersion` is not a number.");
            return;
        }
        if (rpc->get<std::int64_t>() != 1) {
            send_close(4010, "Your requested RPC version is not supported by this server.");
            return;
        }
        if (owner.options.password) {
            auto auth = d.find("authentication");
            if (auth == d.end() || !auth->is_string()) {
                send_close(4009,
                           "Your payload's data is missing an `authentication` string, however "
                           "authentication is required.");
                return;
            }
            if (auth->get<std::string>() !=
                obs_auth_string(*owner.options.password, salt, challenge)) {
                send_close(4009, "Authentication failed.");
                return;
            }
        }
        // A missing or non-integer eventSubscriptions keeps the current mask, every intent by
        // default.
        if (auto s = d.find("eventSubscriptions"); s != d.end() && s->is_number_integer()) {
            subscriptions = s->get<std::uint32_t>();
        }
        identified = true;
        {
            std::lock_guard lk(owner.mu);
            ++owner.identified;
        }
        owner.cv.notify_all();
        send_json(Wire{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
    }

    // result is true only for code 100, and responseData is attached only then, so a failing
    // Outcome's data is never sent.
    Wire response(const std::string& type, const std::string& id, const Outcome& o) {
        Wire status{{"result", o.code == 100}, {"code", o.code}};
        if (o.comment) {
            status["comment"] = *o.comment;
        }
        Wire d{{"requestType", type}, {"requestId", id}, {"requestStatus", status}};
        if (o.data && o.code == 100) {
            d["responseData"] = *o.data;
        }
        return Wire{{"op", 7}, {"d", d}};
    }

    // Checks requestType and requestId, logs the request and calls the callback, takes a matching
    // rule, then runs execute unless the rule answers by itself. The callback is copied under mu
    // and called outside it on the io thread, so it can call FakeObs methods that take mu without
    // deadlocking.
    void request(const Wire& d) {
        auto type = d.find("requestType");
        if (type == d.end() || !type->is_string()) {
            send_close(4003, "Your payload's data is missing an `requestType`.");
            return;
        }
        auto rid = d.find("requestId");
        if (rid == d.end() || !rid->is_string()) {
            send_close(4003, "Your payload data is missing a `requestId`.");
            return;
        }
        std::string t = type->get<std::string>();
        std::string id = rid->get<std::string>();
        // A missing requestData becomes null, which field() reports as non-object (301).
        Wire data = d.contains("requestData") ? d["requestData"] : Wire();

        FakeObsRequest logged{this->id, t, id, Json(data)};
        std::function<void(const FakeObsRequest&)> cb;
        {
            std::lock_guard lk(owner.mu);
            owner.log.push_back(logged);
            cb = owner.callback;
        }
        owner.cv.notify_all();
        if (cb) {
            cb(logged);
        }

        auto rule = owner.take_rule(t, data);
        using K = FakeObsFault::Kind;
        std::optional<K> kind;
        // Kinds that return here never reach execute, so the request changes no state. NoAnswer
        // sends nothing, Close and Drop queue the end of the connection behind earlier messages,
        // Refuse fails with the rule's code, and RawAnswer succeeds with the rule's text as
        // responseData. EventBurst and EventFirst send events and carry on, while WrongId and
        // Delay only alter the answer below.
        if (rule) {
            kind = rule->fault.kind;
            const auto& f = rule->fault;
            switch (f.kind) {
                case K::NoAnswer:
                    return;
                case K::Close:
                    send_close(f.code, f.text);
                    return;
                case K::Drop:
                    send(Out{{}, std::nullopt, true});
                    return;
                case K::Refuse:
                    send_json(
                        response(t, id,
                                 Outcome::fail(f.code, f.text.empty() ? std::nullopt
                                                                      : std::optional(f.text))));
                    return;
                case K::EventBurst:
                    // Burst events carry their index: count 3 sends index 0, 1 and 2, all before
                    // the normal answer.
                    for (int i = 0; i < f.count; ++i) {
                        send_event(f.text, Wire{{"index", i}}, kIntentGeneral);
                    }
                    break;
                case K::EventFirst:
                    if (!f.text.empty()) {
                        send_event(f.text, Wire(f.data), kIntentGeneral);
                    }
                    break;
                case K::RawAnswer:
                    send(Out{with_raw_data(response(t, id, Outcome{}), f.text), std::nullopt,
                             false});
                    return;
                default:
                    break;
            }
        }

        Outcome o = owner.execute(t, data);
        if (kind == K::EventFirst && !rule->fault.text.empty()) {
            // The scripted event stands for this save's own: one event per save, or a later
            // request would be answered by this one's file.
            o.save_replay = false;
        }
        // With an empty type, the rule saves now instead, so ReplayBufferSaved joins the events
        // sent before the answer instead of arriving after save_delay. save_replay() can be called
        // here because execute has already released mu.
        if (kind == K::EventFirst && rule->fault.text.empty() && o.save_replay) {
            o.save_replay = false;
            if (auto path = owner.save_replay()) {
                o.events.push_back(
                    {"ReplayBufferSaved", Wire{{"savedReplayPath", *path}}, kIntentOutputs});
            }
        }
        if (kind == K::EventFirst) {
            // The request's own events go out before its answer.
            for (auto& e : o.events) {
                // broadcast queues the event on every subscribed session, this one included,
                // before the answer is queued, so this session receives the event first.
                owner.broadcast(e.type, e.data, e.intent);
            }
            o.events.clear();
        }
        // WrongId prefixes the request's id, so "abc" is answered as "wrong-abc".
        Wire answer = response(t, kind == K::WrongId ? "wrong-" + id : id, o);
        // execute has already changed the state; only the answer, its events and any save wait out
        // the rule's delay, on a timer that holds this Session alive.
        if (kind == K::Delay) {
            asio::co_spawn(
                owner.io,
                delayed(shared_from_this(), rule->fault.delay, std::move(answer), std::move(o)),
                asio::detached);
            return;
        }
        finish(std::move(answer), std::move(o));
    }

    // Written by hand: the data may be more than a JSON library would build, or built once.
    static std::string with_raw_data(const Wire& head, const std::string& data) {
        // head.dump() ends with the "d" object's closing brace followed by ,"op":7}, and searching
        // back from the second-to-last character finds that brace. {"d":{"requestId":"x"},"op":7}
        // becomes {"d":{"requestId":"x","responseData":DATA},"op":7}.
        std::string text = head.dump();
        // Before the closing brace of "d": only "op" follows it.
        const auto d_end = text.rfind('}', text.size() - 2);
        text.insert(d_end, ",\"responseData\":" + data);
        return text;
    }

    // The answer is queued before the events, so the requester sees it first. The cached raw text
    // is used only on success. A save is written after options.save_delay and announced to every
    // subscriber.
    void finish(Wire answer, Outcome o) {
        if (o.raw_data && o.code == 100) {
            send(Out{with_raw_data(answer, *o.raw_data), std::nullopt, false});
        } else {
            send_json(answer);
        }
        for (auto& e : o.events) {
            owner.broadcast(e.type, e.data, e.intent);
        }
        if (o.save_replay) {
            asio::co_spawn(owner.io, saved_later(&owner, owner.options.save_delay), asio::detached);
        }
    }

    // If the session closed during the wait, finish's sends to it are discarded, but its events
    // still reach other sessions.
    static asio::awaitable<void> delayed(std::shared_ptr<Session> self,
                                         std::chrono::milliseconds delay, Wire answer, Outcome o) {
        asio::steady_timer t(self->owner.io, delay);
        co_await t.async_wait(use_tuple);
        self->finish(std::move(answer), std::move(o));
    }

    // If the replay buffer was stopped during the delay, nothing is saved or announced.
    static asio::awaitable<void> saved_later(FakeObs::Impl* owner,
                                             std::chrono::milliseconds delay) {
        asio::steady_timer t(owner->io, delay);
        co_await t.async_wait(use_tuple);
        if (auto path = owner->save_replay()) {
            owner->broadcast("ReplayBufferSaved", Wire{{"savedReplayPath", *path}}, kIntentOutputs);
        }
    }
};

// io thread only. Expired entries are erased while iterating, and an event goes only to identified
// sessions whose mask shares a bit with intent.
void FakeObs::Impl::broadcast(const std::string& type, const Wire& data, std::uint32_t intent) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto s = it->second.lock();
        if (!s) {
            it = sessions.erase(it);
            continue;
        }
        if (s->identified && (s->subscriptions & intent)) {
            s->send_event(type, data, intent);
        }
        ++it;
    }
}

// Reads the state under mu, writes the file without holding it, then records the path under mu
// again. Returns nullopt when the buffer is inactive or the file cannot be written. A second save
// within the same second becomes "Replay <stamp> (2).mp4", then (3), and so on.
std::optional<std::string> FakeObs::Impl::save_replay() {
    std::string dir;
    {
        std::lock_guard lk(mu);
        if (!state.replay_buffer_active) {
            return std::nullopt;
        }
        dir = state.record_directory;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
    // Recent OBS records Hybrid MP4 by default.
    std::filesystem::path path = std::filesystem::path(dir) / fmt::format("Replay {}.mp4", stamp);
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = std::filesystem::path(dir) / fmt::format("Replay {} ({}).mp4", stamp, n);
    }
    {
        std::ofstream f(path, std::ios::binary);
        f << "fake replay clip\n";
        if (!f) {
            return std::nullopt;
        }
    }
    std::lock_guard lk(mu);
    state.saved_replays.push_back(path.string());
    return path.string();
}

// Holds mu for the whole call, so callers' threads see each request's changes all at once. State
// is changed here, but events are only returned in the Outcome for the caller to send. An unknown
// type, or SetRecordDirectory on a profile without it, fails with 204.
Outcome FakeObs::Impl::execute(const std::string& type, const Wire& data) {
    using V = Wire::value_t;
    std::optional<Outcome> err;
    std::lock_guard lk(mu);
    auto& st = state;
    auto find_scene = [&](const std::string& name) -> FakeObsScene* {
        for (auto& s : st.scenes) {
            if (s.name == name) {
                return &s;
            }
        }
        return nullptr;
    };
    auto source_exists = [&](const std::string& name) {
        if (find_scene(name)) {
            return true;
        }
        for (auto& i : st.inputs) {
            if (i.name == name) {
                return true;
            }
        }
        return false;
    };
    auto not_found = [](const std::string& name) {
        return Outcome::fail(600, fmt::format("No source was found by the name of `{}`.", name));
    };
    Outcome ok;

    if (type == "GetVersion") {
        // options.rpc_version only changes the number reported here; the handshake accepts
        // rpcVersion 1 either way.
        std::uint32_t rpc = options.rpc_version.value_or(1);
        ok.data = Wire{
            {"obsVersion", obs_version()},
            {"obsWebSocketVersion", websocket_version()},
            {"rpcVersion", rpc},
            {"availableRequests",
             {"GetVersion", "GetSceneList", "CreateScene", "CreateInput", "SetCurrentProgramScene",
              "GetCurrentProgramScene", "SetProfileParameter", "GetProfileParameter",
              "GetRecordDirectory", "StartReplayBuffer", "StopReplayBuffer", "SaveReplayBuffer",
              "GetReplayBufferStatus", "GetSourceScreenshot", "GetInputList", "GetInputKindList"}},
            {"supportedImageFormats", {"bmp", "jpeg", "jpg", "png"}},
            {"platform", "linux"},
            {"platformDescription", "fake"}};
        if (record_dir_setter()) {
            ok.data->at("availableRequests").push_back("SetRecordDirectory");
        }
        return ok;
    }
    if (type == "GetSceneList") {
        Wire scenes = Wire::array();
        // Scenes are listed from the last added down to the first, each with its index in state:
        // with Scene then A, A comes first with index 1 and Scene last with index 0.
        for (std::size_t i = st.scenes.size(); i-- > 0;) {
            Wire s{{"sceneIndex", i}, {"sceneName", st.scenes[i].name}};
            if (uuids()) {
                s["sceneUuid"] = st.scenes[i].uuid;
            }
            scenes.push_back(s);
        }
        ok.data = Wire{{"currentPreviewSceneName", nullptr},
                       {"currentProgramSceneName", st.current_program_scene},
                       {"scenes", scenes}};
        if (uuids()) {
            // When the current program scene name matches no scene, the uuid fields are empty.
            auto* cur = find_scene(st.current_program_scene);
            (*ok.data)["currentPreviewSceneUuid"] = nullptr;
            (*ok.data)["currentProgramSceneUuid"] = cur ? cur->uuid : "";
        }
        return ok;
    }
    if (type == "GetCurrentProgramScene") {
        ok.data = Wire{{"currentProgramSceneName", st.current_program_scene}};
        if (scene_fields()) {
            auto* cur = find_scene(st.current_program_scene);
            (*ok.data)["sceneName"] = st.current_program_scene;
            (*ok.data)["sceneUuid"] = cur ? cur->uuid : "";
            (*ok.data)["currentProgramSceneUuid"] = cur ? cur->uuid : "";
        }
        return ok;
    }
    if (type == "CreateScene") {
        auto name = field(data, "sceneName", V::string, err);
        if (err) {
            return *err;
        }
        std::string n = name->get<std::string>();
        // Scene names share one namespace with input names, so a clash with either gives 601.
        if (source_exists(n)) {
            return Outcome::fail(601, "A source already exists by that scene name.");
        }
        st.scenes.push_back({n, new_uuid()});
        Wire ev{{"sceneName", n}, {"isGroup", false}};
        if (uuids()) {
            ok.data = Wire{{"sceneUuid", st.scenes.back().uuid}};
            ev["sceneUuid"] = st.scenes.back().uuid;
        }
        ok.events.push_back({"SceneCreated", ev, kIntentScenes});
        return ok;
    }
    if (type == "CreateInput") {
        // All three fields are read before the check, and field() keeps only the first failure, so
        // a request missing both sceneName and inputName reports sceneName.
        auto scene = field(data, "sceneName", V::string, err);
        auto name = field(data, "inputName", V::string, err);
        auto kind = field(data, "inputKind", V::string, err);
        if (err) {
            return *err;
        }
        std::string sn = scene->get<std::string>();
        std::string in = name->get<std::string>();
        std::string k = kind->get<std::string>();
        if (!find_scene(sn)) {
            return not_found(sn);
        }
        if (source_exists(in)) {
            return Outcome::fail(601, "A source already exists by that input name.");
        }
        const auto kinds = input_kinds();
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) {
            return Outcome::fail(605,
                                 "Your specified input kind is not supported by OBS. Check that "
                                 "your specified kind is properly versioned and that any "
                                 "necessary plugins are loaded.");
        }
        st.inputs.push_back({in, k, sn, new_uuid()});
        // The scene item id is the number of inputs in that scene, the new one included: the
        // second input in "Scene" gets 2.
        int item = 0;
        for (auto& i : st.inputs) {
            item += i.scene == sn;
        }
        ok.data = Wire{{"sceneItemId", item}};
        Wire ev{{"inputName", in}, {"inputKind", k}, {"unversionedInputKind", k}};
        if (uuids()) {
            (*ok.data)["inputUuid"] = st.inputs.back().uuid;
            ev["inputUuid"] = st.inputs.back().uuid;
        }
        ok.events.push_back({"InputCreated", ev, kIntentInputs});
        return ok;
    }
    if (type == "GetInputKindList") {
        bool unversioned = false;
        // unversioned is optional, but when present it must be a boolean.
        if (data.is_object() && data.contains("unversioned")) {
            auto flag = field(data, "unversioned", V::boolean, err);
            if (err) {
                return *err;
            }
            unversioned = flag->get<bool>();
        }
        Wire kinds = Wire::array();
        for (std::string k : input_kinds()) {
            // "color_source_v3" -> "color_source"
            auto v = k.rfind("_v");
            // A kind loses a trailing "_v" only when one or more digits follow it to the end:
            // "color_source_v3" becomes "color_source", while "ffmpeg_source" and "abc_v" stay as
            // they are.
            if (unversioned && v != std::string::npos && v + 2 < k.size() &&
                k.find_first_not_of("0123456789", v + 2) == std::string::npos) {
                k.resize(v);
            }
            kinds.push_back(k);
        }
        ok.data = Wire{{"inputKinds", kinds}};
        return ok;
    }
    if (type == "GetInputList") {
        Wire inputs = Wire::array();
        for (auto& i : st.inputs) {
            // Every input is listed whatever its scene, and unversionedInputKind repeats the
            // stored kind.
            Wire e{{"inputKind", i.kind}, {"inputName", i.name}, {"unversionedInputKind", i.kind}};
            if (uuids()) {
                e["inputUuid"] = i.uuid;
            }
            inputs.push_back(e);
        }
        ok.data = Wire{{"inputs", inputs}};
        return ok;
    }
    if (type == "SetCurrentProgramScene") {
        auto name = field(data, "sceneName", V::string, err);
        if (err) {
            return *err;
        }
        std::string n = name->get<std::string>();
        auto* s = find_scene(n);
        if (!s) {
            return not_found(n);
        }
        st.current_program_scene = n;
        Wire ev{{"sceneName", n}};
        if (uuids()) {
            ev["sceneUuid"] = s->uuid;
        }
        ok.events.push_back({"CurrentProgramSceneChanged", ev, kIntentScenes});
        return ok;
    }
    if (type == "SetProfileParameter") {
        auto cat = field(data, "parameterCategory", V::string, err);
        auto name = field(data, "parameterName", V::string, err);
        if (err) {
            return *err;
        }
        // parameterValue is read by hand because field() treats null as missing. Here null erases
        // the parameter, a string sets it and any other type gives 401.
        auto value = data.find("parameterValue");
        if (value == data.end()) {
            return Outcome::fail(300, "Your request is missing the `parameterValue` field.");
        }
        auto key = std::make_pair(cat->get<std::string>(), name->get<std::string>());
        if (value->is_null()) {
            st.profile.erase(key);
        } else if (value->is_string()) {
            st.profile[key] = value->get<std::string>();
        } else {
            return Outcome::fail(401, "The field value of `parameterValue` has the wrong type.");
        }
        return ok;
    }
    if (type == "GetProfileParameter") {
        auto cat = field(data, "parameterCategory", V::string, err);
        auto name = field(data, "parameterName", V::string, err);
        if (err) {
            return *err;
        }
        auto it = st.profile.find({cat->get<std::string>(), name->get<std::string>()});
        // An unset parameter answers null, and no default is ever reported.
        ok.data = Wire{{"parameterValue", it == st.profile.end() ? Wire() : Wire(it->second)},
                       {"defaultParameterValue", nullptr}};
        return ok;
    }
    if (type == "GetRecordDirectory") {
        ok.data = Wire{{"recordDirectory", st.record_directory}};
        return ok;
    }
    // On a profile without the setter, this request falls through to the unknown-type failure.
    if (type == "SetRecordDirectory" && record_dir_setter()) {
        auto dir = field(data, "recordDirectory", V::string, err);
        if (err) {
            return *err;
        }
        st.record_directory = dir->get<std::string>();
        return ok;
    }
    if (type == "StartReplayBuffer") {
        // Availability comes from options at construction, and update_state can change it.
        if (!st.replay_buffer_available) {
            return Outcome::fail(604, "Replay buffer is not available.");
        }
        if (st.replay_buffer_active) {
            return Outcome::fail(500);
        }
        st.replay_buffer_active = true;
        ok.events.push_back(
            {"ReplayBufferStateChanged",
             Wire{{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}},
             kIntentOutputs});
        return ok;
    }
    if (type == "StopReplayBuffer") {
        if (!st.replay_buffer_active) {
            return Outcome::fail(501);
        }
        st.replay_buffer_active = false;
        ok.events.push_back(
            {"ReplayBufferStateChanged",
             Wire{{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}},
             kIntentOutputs});
        return ok;
    }
    if (type == "GetReplayBufferStatus") {
        ok.data = Wire{{"outputActive", st.replay_buffer_active}};
        return ok;
    }
    if (type == "SaveReplayBuffer") {
        if (!st.replay_buffer_active) {
            return Outcome::fail(501);
        }
        // Only flags the save; request() or finish() writes the file once mu is free.
        ok.save_replay = true;
        return ok;
    }
    if (type == "GetSourceScreenshot") {
        auto name = field(data, "sourceName", V::string, err);
        auto format = field(data, "imageFormat", V::string, err);
        if (err) {
            return *err;
        }
        std::string n = name->get<std::string>();
        std::string f = format->get<std::string>();
        // The format is checked before the size and before the source lookup, so a bad format for
        // a missing source gives 400.
        if (f != "png" && f != "jpg" && f != "jpeg" && f != "bmp") {
            return Outcome::fail(
                400, "Your specified image format is invalid or not supported by this system.");
        }
        // Sizes default to 1280 by 720. A given width or height must be an integer from 8 to 4096,
        // or the request fails with 401 or 402.
        int size[2] = {1280, 720};
        const char* keys[2] = {"imageWidth", "imageHeight"};
        for (int i = 0; i < 2; ++i) {
            auto it = data.find(keys[i]);
            if (it == data.end() || it->is_null()) {
                continue;
            }
            if (!it->is_number_integer()) {
                return Outcome::fail(
                    401, fmt::format("The field value of `{}` has the wrong type.", keys[i]));
            }
            auto v = it->get<std::int64_t>();
            if (v < 8 || v > 4096) {
                return Outcome::fail(
                    402, fmt::format("The field value of `{}` is out of range.", keys[i]));
            }
            size[i] = static_cast<int>(v);
        }
        if (!source_exists(n)) {
            return not_found(n);
        }
        // Without a set screenshot, each call builds a new PNG of the requested size and labels it
        // with the requested format, whatever that is. With a set screenshot the size is ignored,
        // and the answer text is built once per format and shared, so repeat requests skip both
        // base64 encoding and serialisation.
        if (!screenshot) {
            const std::string png = png_of_size(size[0], size[1]);
            ok.data = Wire{{"imageData", "data:image/" + f + ";base64," + base64_encode(png)}};
            return ok;
        }
        auto& cached = screenshot_answers[f];
        if (!cached) {
            const Wire data{
                {"imageData", "data:image/" + f + ";base64," + base64_encode(*screenshot)}};
            cached = std::make_shared<const std::string>(data.dump());
        }
        ok.raw_data = cached;
        return ok;
    }
    return Outcome::fail(204, "Your request type is not valid.");
}

// Each socket becomes a Session under a new id, registered only by weak pointer; run() holds the
// owning pointer. A failed accept is retried unless the acceptor was closed, which ends the loop.
asio::awaitable<void> FakeObs::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (!acceptor.is_open()) {
                co_return;
            }
            continue;
        }
        auto id = next_session++;
        auto s = std::make_shared<Session>(*this, std::move(socket), id);
        sessions[id] = s;
        asio::co_spawn(io, s->run(s), asio::detached);
    }
}

// --- public face ---------------------------------------------------------------------------------

FakeObs::FakeObs(FakeObsOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    // Seeds the state with one scene "Scene" as the program scene, the record directory from
    // options or the system temp folder, and profile values whose RecRB mirrors
    // replay_buffer_available. It binds host and port with address reuse; with port 0 the system
    // picks the port that port() later reports. The accept loop and io thread start last, once the
    // state is complete.
    auto& o = impl_->options;
    auto& st = impl_->state;
    impl_->handshake = o.handshake;
    impl_->rules = o.rules;
    st.scenes.push_back({"Scene", impl_->new_uuid()});
    st.current_program_scene = "Scene";
    st.record_directory = o.record_directory.empty()
                              ? std::filesystem::temp_directory_path().string()
                              : o.record_directory;
    st.replay_buffer_available = o.replay_buffer_available;
    st.profile[{"Output", "Mode"}] = "Simple";
    st.profile[{"SimpleOutput", "RecEncoder"}] = "x264";
    st.profile[{"SimpleOutput", "RecRB"}] = o.replay_buffer_available ? "true" : "false";

    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    impl_->port = acc.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeObs::~FakeObs() {
    // The teardown runs on the io thread because sessions belong to it. The acceptor is closed,
    // every session dropped and the io_context stopped, abandoning pending timers and coroutines;
    // join then waits for the thread to end.
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock()) {
                s->drop();
            }
        }
        impl->io.stop();
    });
    impl_->thread.join();
}

// The port actually bound, read after bind.
std::uint16_t FakeObs::port() const {
    return impl_->port;
}
const FakeObsOptions& FakeObs::options() const {
    return impl_->options;
}

// Rules are tried in the order added, after those from options.
void FakeObs::add_rule(FakeObsRule rule) {
    std::lock_guard lk(impl_->mu);
    impl_->rules.push_back(std::move(rule));
}

void FakeObs::clear_rules() {
    std::lock_guard lk(impl_->mu);
    impl_->rules.clear();
}

void FakeObs::set_handshake(FakeObsHandshake handshake) {
    std::lock_guard lk(impl_->mu);
    impl_->handshake = handshake;
}

// A copy taken under mu, so it never shows half a request, since execute holds mu throughout.
FakeObsState FakeObs::state() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state;
}

// change runs under mu and must not call FakeObs methods that take mu.
void FakeObs::update_state(const std::function<void(FakeObsState&)>& change) {
    std::lock_guard lk(impl_->mu);
    change(impl_->state);
}

// Clearing the cache makes the next screenshot answers use the new image.
void FakeObs::set_screenshot(std::string png) {
    std::lock_guard lk(impl_->mu);
    impl_->screenshot = std::move(png);
    impl_->screenshot_answers.clear();
}

std::vector<FakeObsRequest> FakeObs::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

std::vector<FakeObsRequest> FakeObs::requests_of(std::string_view request_type) const {
    std::lock_guard lk(impl_->mu);
    std::vector<FakeObsRequest> out;
    for (auto& r : impl_->log) {
        if (r.request_type == request_type) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> FakeObs::received_messages() const {
    std::lock_guard lk(impl_->mu);
    return impl_->raw;
}

// The callback runs on the io thread, with mu released, for each request after it is logged.
void FakeObs::on_request(std::function<void(const FakeObsRequest&)> callback) {
    std::lock_guard lk(impl_->mu);
    impl_->callback = std::move(callback);
}

// Counts requests of the given type across all connections; the timeout passes through scaled()
// first. Returns false on timeout.
bool FakeObs::wait_for_requests(std::string_view request_type, std::size_t count,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, scaled(timeout), [&] {
        std::size_t n = 0;
        for (auto& r : impl_->log) {
            n += r.request_type == request_type;
        }
        return n >= count;
    });
}

// identified counts every successful Identify since start, including those on connections already
// closed.
bool FakeObs::wait_for_identified(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, scaled(timeout), [&] { return impl_->identified >= count; });
}

bool FakeObs::wait_for_connections_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, scaled(timeout), [&] { return impl_->open == 0; });
}

bool FakeObs::wait_for_written(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, scaled(timeout), [&] { return impl_->written >= count; });
}

std::size_t FakeObs::written_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->written;
}

std::size_t FakeObs::identified_count() const {
    std::lock_guard lk(impl_->mu);
    return impl_->identified;
}

std::size_t FakeObs::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

// Posted to the io thread because sessions belong to it. The event reaches identified sessions
// whose mask shares a bit with intent.
void FakeObs::emit_event(std::string event_type, Json event_data, std::uint32_t intent) {
    asio::post(impl_->io,
               [impl = impl_.get(), t = std::move(event_type), d = Wire(std::move(event_data)),
                intent] { impl->broadcast(t, d, intent); });
}

// The text goes unchanged and unchecked, only to identified sessions.
void FakeObs::send_raw(std::string text) {
    asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)] {
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock(); s && s->identified) {
                s->send(Out{text, std::nullopt, false});
            }
        }
    });
}

// Reaches every session, including connections that never identified.
void FakeObs::close_connections(std::uint16_t code, std::string reason) {
    asio::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason)] {
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock()) {
                s->send_close(code, reason);
            }
        }
    });
}

void FakeObs::drop_connections() {
    asio::post(impl_->io, [impl = impl_.get()] {
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock()) {
                s->drop();
            }
        }
    });
}

// Blocks until the io thread has silenced every session, so nothing sent afterwards is answered.
// Calling it on the io thread, for example from the request callback, would wait forever.
void FakeObs::silence_connections() {
    std::promise<void> done;
    asio::post(impl_->io, [impl = impl_.get(), &done] {
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock()) {
                s->go_silent();
            }
        }
        done.set_value();
    });
    done.get_future().wait();
}

// Unlike the destructor, this sends ExitStarted to subscribers and then close code 1001 to every
// connection, each queued behind messages already pending. The io thread keeps running until the
// destructor ends it.
void FakeObs::shutdown() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->broadcast("ExitStarted", Wire(), kIntentGeneral);
        for (auto& [id, weak] : impl->sessions) {
            if (auto s = weak.lock()) {
                s->send_close(1001, "Server stopping.");
            }
        }
    });
}

}  // namespace cq::test
