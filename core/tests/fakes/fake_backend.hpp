#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cq::test {

// One request as it arrived, byte for byte.
struct RecordedRequest {
    std::string request_line;  // "GET /api/profile HTTP/1.1"
    std::string method;
    std::string target;                                        // as sent, query included
    std::string path;                                          // target up to "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // up to the body limit
    std::uint64_t body_size = 0;

    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// What the fake answers to one request.
struct FakeReply {
    enum class Mode {
        Normal,
        StallHead,    // never answers
        StallBody,    // sends the head and `partial_bytes` of the body, then waits forever
        PartialBody,  // sends the head and `partial_bytes` of the body, then closes
        Drop,         // closes the connection without an answer
        Endless,      // sends the head, then `body` as one chunk after another until the peer
                      // goes (a chunked body without end; `body` must not be empty)
    };
    int status = 200;
    std::string reason;  // empty: a standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the head is sent
    Mode mode = Mode::Normal;
    std::size_t partial_bytes = 0;

    static FakeReply json(int status, std::string body);
};

// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the backend and the authentication
// service. Replies are scripted per method and path (without query); each request takes the
// next reply of its route and the last one stays. Unrouted requests get 404 with no body.
class FakeBackend {
  public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    void route(const std::string& method, const std::string& path, FakeReply reply);
    void clear_routes();
    // Bodies longer than this are counted, not kept.
    void set_body_limit(std::size_t limit);
    // Called on the connection's thread for each request once it is recorded.
    void on_request(std::function<void(const RecordedRequest&)> fn);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `n` requests were recorded.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Releases stalled connections and stops; also done by the destructor.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    FakeReply next_reply(const std::string& method, const std::string& path);
    bool wait_stopped(std::chrono::milliseconds d);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::size_t body_limit_ = SIZE_MAX;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> routes_;
    std::vector<RecordedRequest> requests_;
    std::function<void(const RecordedRequest&)> on_request_;
    std::vector<int> open_fds_;
    std::vector<std::thread> conn_threads_;
    std::thread accept_thread_;
};

// Standard reason phrase for a status, "" when none.
std::string fake_reason_phrase(int status);

}  // namespace cq::test
