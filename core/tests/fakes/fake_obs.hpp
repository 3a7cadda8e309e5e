#pragma once

#include "json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cq::test {

// Which OBS the fake imitates:
// Obs32: OBS 32.2.1, obs-websocket 5.6 (uuids everywhere);
// Obs30: OBS 30.0.2, obs-websocket 5.3 (no uuids; GetCurrentProgramScene gives only
//        currentProgramSceneName; CreateScene answers no data);
// Obs29: OBS 29.0.2, obs-websocket 5.1 (as Obs30, and no SetRecordDirectory, and
//        monitor_capture refused with 605, as on Linux).
enum class FakeObsProfile { Obs32, Obs30, Obs29 };
// "32.2.1", "30.0.2", "29.0.2".
std::optional<FakeObsProfile> parse_fake_obs_profile(std::string_view text);

// How the fake meets a new connection.
enum class FakeObsHandshake {
    Normal,
    NoWebSocket,       // accepts TCP, never answers the WebSocket opening handshake
    NoHello,           // opens the WebSocket, then sends nothing
    EventBeforeHello,  // sends an event where Hello belongs
    NoIdentified,      // takes Identify and never answers it
};
// "normal", "no-websocket", "no-hello", "event-before-hello", "no-identified".
std::optional<FakeObsHandshake> parse_fake_obs_handshake(std::string_view text);

// What a rule does to a matching request instead of (or before) the normal answer.
struct FakeObsFault {
    enum class Kind {
        NoAnswer,    // never answers
        WrongId,     // answers under another request id
        Close,       // closes the WebSocket with `code` and `text` instead of answering
        Drop,        // closes the TCP connection without a closing handshake
        Refuse,      // answers result false with `code` and comment `text` (none when empty)
        Delay,       // answers after `delay` (later requests may be answered first)
        EventBurst,  // sends `count` events of type `text` (default "CustomEvent") first
        EventFirst,  // sends the request's own event (SaveReplayBuffer: ReplayBufferSaved) or
                     // the event `text`/`data` before the answer
        RawAnswer,   // answers success with `text` spliced in unparsed as `responseData`
    };
    Kind kind = Kind::NoAnswer;
    std::uint16_t code = 0;
    std::string text;
    Json data;
    int count = 0;
    std::chrono::milliseconds delay{0};

    static FakeObsFault no_answer();
    static FakeObsFault wrong_id();
    static FakeObsFault close(std::uint16_t code, std::string reason);
    static FakeObsFault drop();
    static FakeObsFault refuse(std::uint16_t code, std::string comment = {});
    static FakeObsFault delayed(std::chrono::milliseconds delay);
    static FakeObsFault event_burst(int count, std::string event_type = "CustomEvent");
    static FakeObsFault event_first(std::string event_type = {}, Json data = {});
    static FakeObsFault raw_answer(std::string response_data);
};
// CLI form: "no-answer", "wrong-id", "close:CODE[:REASON]", "drop", "refuse:CODE[:COMMENT]",
// "delay:MS", "event-burst:COUNT[:TYPE]", "event-first[:TYPE]".
std::optional<FakeObsFault> parse_fake_obs_fault(std::string_view text);

// Applies `fault` to requests of `request_type` ("" = any) whose requestData holds every
// key/value of `match` (null = any data); `times` matches at most (-1 = forever).
struct FakeObsRule {
    FakeObsRule(std::string type, FakeObsFault f, Json m = nullptr, int n = -1)
        : request_type(std::move(type)), fault(std::move(f)), match(std::move(m)), times(n) {}

    std::string request_type;
    FakeObsFault fault;
    Json match;
    int times = -1;
};

struct FakeObsOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;               // 0: any free port
    std::optional<std::string> password;  // authentication on when present
    FakeObsProfile profile = FakeObsProfile::Obs32;
    // Overrides of what GetVersion (and Hello) report.
    std::optional<std::string> obs_version;
    std::optional<std::string> websocket_version;
    std::optional<std::uint32_t> rpc_version;  // GetVersion's rpcVersion
    FakeObsHandshake handshake = FakeObsHandshake::Normal;
    std::vector<FakeObsRule> rules;
    // Where saved replays go; empty: the system's temporary folder.
    std::string record_directory;
    // Whether the profile had the replay buffer on when "OBS" started.
    bool replay_buffer_available = true;
    // Between SaveReplayBuffer's answer and ReplayBufferSaved.
    std::chrono::milliseconds save_delay{50};
    // The input kinds GetInputKindList lists and CreateInput accepts (versioned ids); by default
    // a few of each platform's, "monitor_capture" only where the profile has it.
    std::optional<std::vector<std::string>> input_kinds;
};

struct FakeObsRequest {
    std::uint64_t connection = 0;
    std::string request_type;
    std::string request_id;
    Json request_data;  // null when the request had none
};

struct FakeObsInput {
    std::string name;
    std::string kind;
    std::string scene;
    std::string uuid;
};

struct FakeObsScene {
    std::string name;
    std::string uuid;
};

struct FakeObsState {
    std::vector<FakeObsScene> scenes;
    std::vector<FakeObsInput> inputs;
    std::string current_program_scene;
    std::map<std::pair<std::string, std::string>, std::string> profile;  // (category, name)
    std::string record_directory;
    bool replay_buffer_available = true;
    bool replay_buffer_active = false;
    std::vector<std::string> saved_replays;
};

// An obs-websocket 5 server on 127.0.0.1 with its own thread. Thread-safe.
class FakeObs {
  public:
    explicit FakeObs(FakeObsOptions options = {});
    ~FakeObs();  // drops every connection at once
    FakeObs(const FakeObs&) = delete;
    FakeObs& operator=(const FakeObs&) = delete;

    std::uint16_t port() const;
    const FakeObsOptions& options() const;

    void add_rule(FakeObsRule rule);
    void clear_rules();
    void set_handshake(FakeObsHandshake handshake);  // for later connections

    FakeObsState state() const;
    void update_state(const std::function<void(FakeObsState&)>& change);
    // PNG bytes answered by GetSourceScreenshot; by default a grey image of the asked size.
    void set_screenshot(std::string png);

    // Every request received, in order, and every raw client message (Identify included).
    std::vector<FakeObsRequest> requests() const;
    std::vector<FakeObsRequest> requests_of(std::string_view request_type) const;
    std::vector<std::string> received_messages() const;
    // Called on the fake's thread for each request as it arrives.
    void on_request(std::function<void(const FakeObsRequest&)> callback);

    // Bounded waits (stretched in sanitizer builds, support/time_scale.hpp); false when the time
    // passed first.
    bool wait_for_requests(std::string_view request_type, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_identified(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_connections_closed(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Messages written whole to the client's socket (all time, every connection): a sender may
    // keep the next one back until the last has left.
    bool wait_for_written(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t written_count() const;
    std::size_t identified_count() const;  // sessions identified so far (all time)
    std::size_t open_connections() const;

    // Sends an event to every identified session subscribed to `intent` (General by default).
    void emit_event(std::string event_type, Json event_data = {}, std::uint32_t intent = 1);
    // Sends this text as one message to every identified session (undecodable input, say).
    void send_raw(std::string text);
    // Closes every open WebSocket with this code and reason.
    void close_connections(std::uint16_t code, std::string reason);
    // Closes every TCP connection without a closing handshake.
    void drop_connections();
    // Every open connection goes silent: its socket stays open, but nothing more is read from
    // it or written to it, so no request, ping or close is answered. Later connections are
    // served as usual; the silent ones count as open until dropped. Returns once they are.
    void silence_connections();
    // What OBS does when it quits: ExitStarted, then close 1001 to every client, and no new
    // connections.
    void shutdown();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace cq::test
