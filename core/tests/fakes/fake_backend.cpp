/*
 * An HTTP/1.1 test server on loopback. The constructor binds an ephemeral port and starts an
 * accept thread, which starts one thread per connection running serve. serve reads one request
 * head and a body up to Content-Length, records the request, takes the next scripted reply for its
 * method and path, and answers as the reply's mode says. The routes, the recorded requests, the
 * open descriptors, the threads and the stopping flag all sit under one mutex. One condition
 * variable wakes both request waiters and stalled connections, and stop shuts every socket down so
 * that blocked calls return before it joins the threads.
 */
#include "fakes/fake_backend.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cq::test {

namespace {

// Lengths must match first; each byte is then lowered as unsigned char, so only ASCII letters
// fold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// send may write only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns
// a vanished peer into an error return instead of SIGPIPE. Any error other than EINTR gives false.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

}  // namespace

std::string fake_reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 299:
            return "";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

// Linear scan in arrival order, so a repeated header yields its first value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); }));
}

FakeReply FakeReply::json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

// Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen.
FakeBackend::FakeBackend() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("fake backend: socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // A throwing constructor runs no destructor, so the socket is closed here by hand.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("fake backend: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ is set and the listener is ready.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeBackend::~FakeBackend() {
    stop();
}

std::string FakeBackend::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::route(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lk(mu_);
    routes_[{method, path}].push_back(std::move(reply));
}

void FakeBackend::clear_routes() {
    std::lock_guard lk(mu_);
    routes_.clear();
}

void FakeBackend::set_body_limit(std::size_t limit) {
    std::lock_guard lk(mu_);
    body_limit_ = limit;
}

void FakeBackend::on_request(std::function<void(const RecordedRequest&)> fn) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(fn);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeBackend::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool FakeBackend::wait_stopped(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Returns early only when a previous call has already joined everything, so the destructor can
// call stop again harmlessly. Connection sockets are shut down, not closed: that wakes their
// blocked recv calls while each serve thread still closes its own descriptor.
void FakeBackend::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        if (stopping_ && !accept_thread_.joinable() && conn_threads_.empty()) {
            return;
        }
        stopping_ = true;
        for (int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        if (listen_fd_ >= 0) {
            ::shutdown(listen_fd_, SHUT_RDWR);
        }
    }
    cv_.notify_all();
    // The accept thread is joined before conn_threads_ is swapped out, so no thread can be added
    // after the swap. The joins happen outside the lock because each serve takes mu_ in finish.
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    {
        std::lock_guard lk(mu_);
        threads.swap(conn_threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    // Closed only after the accept thread has returned from accept4 on it.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void FakeBackend::accept_loop() {
    for (;;) {
        // accept4 blocks without the lock. The stopping check and the recording of the fd and its
        // thread then happen under it, so stop never misses a connection.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lk(mu_);
        if (stopping_) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        // Any other accept error ends the loop silently.
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        open_fds_.push_back(fd);
        conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Replies leave their queue until one is left, which is never popped: a route given A, B, C
// answers A, B, C, C, C. An unknown route or an empty queue gives a default reply with status 404
// and an empty body.
FakeReply FakeBackend::next_reply(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = routes_.find({method, path});
    if (it == routes_.end() || it->second.empty()) {
        FakeReply r;
        r.status = 404;
        return r;
    }
    FakeReply r = it->second.front();
    if (it->second.size() > 1) {
        it->second.pop_front();
    }
    return r;
}

// The fd leaves open_fds_ before it is closed, so stop never shuts down a descriptor number the
// system has reused.
void FakeBackend::serve(int fd) {
    auto finish = [&] {
        {
            std::lock_guard lk(mu_);
            open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
        }
        ::close(fd);
    };

    std::string buf;
    char chunk[65536];
    size_t head_end = std::string::npos;
    // Reads until the blank line; buf may also hold body bytes that came with the head.
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            finish();
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
        head_end = buf.find("\r\n\r\n");
    }

    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    req.request_line = std::string(head.substr(0, line_end));
    {
        // The method runs up to the first space and the target lies between the first and the last
        // space. "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1" and path "/a". With
        // fewer than two spaces, all three stay empty.
        size_t sp1 = req.request_line.find(' ');
        size_t sp2 = req.request_line.rfind(' ');
        if (sp1 != std::string::npos && sp2 > sp1) {
            req.method = req.request_line.substr(0, sp1);
            req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        req.path = req.target.substr(0, req.target.find('?'));
    }
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        // Lines without a colon are skipped; duplicate names are all kept.
        while (!rest.empty()) {
            size_t e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                req.headers.emplace_back(std::string(line.substr(0, colon)),
                                         trim(line.substr(colon + 1)));
            }
            if (e == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(e + 2);
        }
    }

    std::uint64_t content_length = 0;
    if (auto cl = req.header("Content-Length")) {
        content_length = std::stoull(*cl);
    }
    size_t limit;
    {
        std::lock_guard lk(mu_);
        limit = body_limit_;
    }
    // The body bytes already read along with the head.
    std::string_view already(buf.data() + head_end + 4, buf.size() - head_end - 4);
    // Counts every byte in body_size but keeps only up to the limit. With a limit of 4 and two
    // 3-byte parts, body keeps 3 bytes and then 1, while body_size reaches 6.
    auto take = [&](std::string_view part) {
        req.body_size += part.size();
        if (req.body.size() < limit) {
            req.body.append(part.substr(0, std::min(part.size(), limit - req.body.size())));
        }
    };
    take(already.substr(0, std::min<std::uint64_t>(already.size(), content_length)));
    // Each recv asks for no more than the bytes still owed. A close or an error ends the body
    // early, leaving body_size below content_length.
    while (req.body_size < content_length) {
        ssize_t n = ::recv(fd, chunk,
                           static_cast<size_t>(std::min<std::uint64_t>(
                               sizeof chunk, content_length - req.body_size)),
                           0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        take(std::string_view(chunk, static_cast<size_t>(n)));
    }

    // The hook is copied under the lock and called outside it, so it may call back into the server
    // without deadlocking.
    FakeReply reply = next_reply(req.method, req.path);
    std::function<void(const RecordedRequest&)> hook;
    {
        std::lock_guard lk(mu_);
        hook = on_request_;
    }
    if (hook) {
        hook(req);
    }
    {
        std::lock_guard lk(mu_);
        requests_.push_back(std::move(req));
    }
    // Wakes wait_for_requests now that the request is recorded.
    cv_.notify_all();

    // The delay waits on the condition variable; if stop comes first, the connection closes with
    // no answer.
    if (reply.delay.count() > 0 && wait_stopped(reply.delay)) {
        finish();
        return;
    }
    if (reply.mode == FakeReply::Mode::Drop) {
        finish();
        return;
    }
    if (reply.mode == FakeReply::Mode::StallHead) {
        wait_stopped(std::chrono::hours(24));
        finish();
        return;
    }
    // An empty reason falls back to the standard phrase, which may itself be empty.
    std::string reason = reply.reason.empty() ? fake_reason_phrase(reply.status) : reply.reason;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
    }
    // With an empty body nothing at all is sent. Otherwise the loop checks the stopping flag
    // without waiting before each chunk and ends when a send fails or stop is called.
    if (reply.mode == FakeReply::Mode::Endless) {
        out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // Chunk size in hex, as chunked encoding requires.
        const std::string piece = fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
        bool sent = !reply.body.empty() && send_all(fd, out);
        while (sent && !wait_stopped(std::chrono::milliseconds(0))) {
            sent = send_all(fd, piece);
        }
        finish();
        return;
    }
    // Content-Length always states the full body, so in the partial modes the client sees a short
    // body.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.mode == FakeReply::Mode::Normal) {
        // The body straight from the reply: a copy of a large one would cost the client's time.
        if (send_all(fd, out)) {
            send_all(fd, reply.body);
        }
        ::shutdown(fd, SHUT_WR);
        // Let the client read everything before the socket goes.
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        finish();
        return;
    }
    // partial_bytes is clamped to the body's size. PartialBody closes right after this send;
    // StallBody holds the socket open until stop.
    out += reply.body.substr(0, std::min(reply.partial_bytes, reply.body.size()));
    send_all(fd, out);
    if (reply.mode == FakeReply::Mode::StallBody) {
        wait_stopped(std::chrono::hours(24));
    }
    finish();
}

}  // namespace cq::test
