/*
 * Performs one HTTP request synchronously with the libcurl easy interface, and wraps that call in
 * a coroutine that runs it on a thread pool. `perform` checks the URL scheme and every header,
 * then fills a `Transfer` that the header, body and read callbacks share for the length of
 * `curl_easy_perform`. A streamed body is pulled from the `BodySource` in exact amounts up to its
 * declared size. When a caller does not want a success body, the header callback cuts the transfer
 * off after a 2xx head. The outcome becomes a `Response`, whose body may itself be an error, or a
 * `Failure` tagged with the stage that failed.
 */
#include "backend/http_client.hpp"

#include "runtime/blocking.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace cq::http {

namespace {

// libcurl's global setup must happen only once; `call_once` does it on the first `perform`,
// whichever thread that is.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let `unique_ptr` free each curl resource on every early return from `perform`.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// A header line may carry visible ASCII, blanks, tabs and bytes above 0x7F, nothing else:
// a CR or LF would let the value start a header of its own.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// A header name must be non-empty visible ASCII without a colon. Spaces, control bytes, DEL and
// bytes above 0x7F are all rejected.
bool valid_header_name(std::string_view n) {
    if (n.empty()) {
        return false;
    }
    for (unsigned char c : n) {
        if (c <= 0x20 || c >= 0x7F || c == ':') {
            return false;
        }
    }
    return true;
}

// Shared by the three callbacks through their user pointer. It lives on `perform`'s stack, so it
// outlives the transfer.
struct Transfer {
    CURL* easy = nullptr;
    bool read_success_body = true;
    // Set once a final (2xx or later) head has ended. It separates a failure before any answer
    // from a failure while the body was arriving.
    bool head_done = false;
    // Marks the callback's deliberate abort, so `perform` does not report the resulting curl
    // error.
    bool stopped_after_head = false;
    std::string body;
    // Points into `req.stream`, and is null when the request has no stream.
    BodySource* source = nullptr;
    // Bytes handed to curl so far; `on_read` never lets this pass `source->size`.
    std::uint64_t sent = 0;
    std::optional<std::string> source_error;
};

// curl calls this once per header line; an empty line marks the end of a head.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {  // interim 1xx heads are followed by the real one
            t->head_done = true;
            // The unsigned wrap keeps only 2xx. For example, 204 gives 4, which is below 100,
            // while 301 gives 101 and 199 never reaches this test.
            if (!t->read_success_body && static_cast<std::uint16_t>(code - 200) < 100) {
                t->stopped_after_head = true;
                return 0;  // ends the transfer here; the body is not wanted
            }
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * n);
    return size * n;
}

// Caps each read at what is left of the declared size. For example, with size 1000, 900 sent and a
// 16384-byte buffer, it asks for 100. Returning 0 once everything is sent tells curl the body is
// complete.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::uint64_t left = t->source->size - t->sent;
    size_t want = size * n;
    if (left < want) {
        want = static_cast<size_t>(left);
    }
    if (want == 0) {
        return 0;
    }
    auto got = t->source->read(buf, want);
    if (!got) {
        t->source_error = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    // A read that returns 0 bytes before the end, or more than was asked, aborts the upload, so
    // the bytes sent always match the declared length.
    if (*got == 0 || *got > want) {
        t->source_error = "short body source";
        return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
}

Failure builder_failure() {
    return Failure{Failure::Stage::Send, kBuilderError};
}

}  // namespace

// The stages of a `Failure` mean: `Client` when a curl handle or header list cannot be allocated,
// `Send` for a rejected request or a failure before any head arrives, and `Source` when the body
// source fails.
std::expected<Response, Failure> perform(Request req) {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(Failure{Failure::Stage::Client, kBuilderError});
    }
    CURL* h = easy.get();

    // Spaces are allowed and URL-encoded. Any parse failure is reported as a rejected request of
    // the Send stage.
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(),
                             CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
        return std::unexpected(builder_failure());
    }
    char* scheme_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) {
        return std::unexpected(builder_failure());
    }
    CurlStr scheme(scheme_raw);
    // Only http and https get past this point. `CURLOPT_PROTOCOLS_STR` below limits curl to the
    // same pair.
    if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
        return std::unexpected(builder_failure());
    }
    char* full_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full_raw, 0) != CURLUE_OK) {
        return std::unexpected(builder_failure());
    }
    CurlStr full(full_raw);
    // The normalised URL, kept for the text of a send failure.
    const std::string shown_url = full.get();

    List headers;
    // `curl_slist_append` returns the list head, or null on failure. Releasing before resetting
    // keeps the list owned without freeing it; on null the list built so far is kept.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    for (const auto& [name, value] : req.headers) {
        // A bad name or value rejects the whole request before anything is sent.
        if (!valid_header_name(name) || !valid_header_value(value)) {
            return std::unexpected(builder_failure());
        }
        // "Name;" sends a header with an empty value; "Name:" would remove it instead.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!add_header(line)) {
            return std::unexpected(Failure{Failure::Stage::Client, kBuilderError});
        }
    }
    // Large bodies would otherwise wait for a "100 Continue" first.
    add_header("Expect:");

    // `t.source` stays null unless a stream is attached below.
    Transfer t;
    t.easy = h;
    t.read_success_body = req.read_success_body;

    // curl uses the parsed handle directly, so `url` must stay alive until `curl_easy_perform`
    // returns, which it does as a local.
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    // Stops curl from using signals for its timeouts, as it must when it runs on pool threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Both durations are passed in milliseconds; to curl, a value of 0 means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeouts.total.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    // POST always sets `CURLOPT_POST`. A GET without a body keeps curl's default. Any other
    // method, or a GET with a body, is sent as a custom method, with POST turned on when a body
    // exists so curl sends it; for example, PUT with a body goes out as "PUT" with a body.
    const bool has_body = req.body.has_value() || req.stream.has_value();
    if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (req.method != "GET" || has_body) {
        if (has_body) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // A stream takes precedence over `body` when both are set. Its size is fixed in advance, so
    // the length curl announces matches what `on_read` delivers.
    if (req.stream) {
        t.source = &*req.stream;
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.stream->size));
    } else if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        // curl does not copy `POSTFIELDS` here, so the data must stay in `req.body`, which lives
        // until `perform` returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (!has_body) {
        // A body-less POST would otherwise be labelled as a form.
        add_header("Content-Type:");
    }
    // Set last so the list holds every line added above. `headers` must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // The status is read even after a failure; it stays 0 when no answer arrived.
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    auto status = static_cast<std::uint16_t>(code);

    // The order matters. The deliberate stop comes first, because curl reports it as an error.
    // Next is a source error, since a read abort also fails the transfer. A failure before any
    // head is a send failure that names the URL, and a failure after the head keeps the status but
    // marks the body as unreadable.
    if (t.stopped_after_head) {
        return Response{status, std::string()};
    }
    if (t.source_error) {
        return std::unexpected(Failure{Failure::Stage::Source, std::move(*t.source_error)});
    }
    if (rc == CURLE_OK) {
        return Response{status, std::move(t.body)};
    }
    if (!t.head_done) {
        return std::unexpected(
            Failure{Failure::Stage::Send, "error sending request for url (" + shown_url + ")"});
    }
    return Response{status, std::unexpected(std::string(kBodyError))};
}

// The job owns the request through a `shared_ptr` and moves it into `perform`, so the request
// lives until the pool runs the job.
boost::asio::awaitable<std::expected<Response, Failure>> send(boost::asio::thread_pool& pool,
                                                              Request req) {
    auto shared = std::make_shared<Request>(std::move(req));
    auto job = [shared] { return perform(std::move(*shared)); };
    auto result = co_await run_blocking(pool, std::move(job));
    co_return result;
}

}  // namespace cq::http
