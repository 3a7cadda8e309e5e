#pragma once

#include "runtime/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cq::http {

// libcurl's process-wide set-up, done once before the first handle of any kind.
void init_curl();

// One request on an easy handle of its own: the URL checked, the headers and body set, and the
// callbacks that collect the answer. Nothing is sent until a driver runs the handle; the object
// must stay where it is while that happens (the callbacks point at it).
class EasyRequest {
  public:
    // A URL or header that cannot be used is "builder error", and nothing is sent.
    static std::expected<std::unique_ptr<EasyRequest>, Failure> prepare(Request req);

    ~EasyRequest();
    EasyRequest(const EasyRequest&) = delete;
    EasyRequest& operator=(const EasyRequest&) = delete;

    CURL* handle() const { return easy_; }

    // Sets what is left of the call's time limits, counted from when it was prepared.
    void limit_from_start(std::chrono::steady_clock::time_point now);

    // The call's outcome once the handle has finished with `rc`.
    Result outcome(CURLcode rc);

  private:
    struct Token {};

  public:
    explicit EasyRequest(Token) {}

  private:
    Failure sending_failure() const;

    static size_t on_header(char* data, size_t size, size_t n, void* user);
    static size_t on_body(char* data, size_t size, size_t n, void* user);
    static size_t on_read(char* buf, size_t size, size_t n, void* user);

    Request req_;
    std::chrono::steady_clock::time_point made_at_;
    CURL* easy_ = nullptr;
    CURLU* url_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string shown_url_;
    bool head_done_ = false;
    bool stopped_after_head_ = false;
    std::string body_;  // at most kMaxAnswerBody
    bool body_too_large_ = false;
    std::uint64_t sent_ = 0;
    std::optional<std::string> source_error_;
};

}  // namespace cq::http
