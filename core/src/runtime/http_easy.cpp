#include "runtime/http_easy.hpp"

#include "runtime/form_urlencoded.hpp"
#include "runtime/logger.hpp"
#include "runtime/url_parser.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace cq::http {

namespace {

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

// Each byte of a pair becomes at most three in the address, like each byte of the text, so
// one bound on both keeps the address within what the transfer library takes.
bool within_url_bound(const Request& r) {
    std::size_t bytes = r.url.size();
    for (const auto& [key, value] : r.query) {
        bytes += key.size() + value.size() + 2;
    }
    return bytes <= kMaxUrlTextBytes;
}

Failure builder_failure() {
    return Failure{Failure::Stage::Send, kBuilderError};
}

long millis(std::chrono::steady_clock::duration d) {
    // 0 would mean "no limit" to the handle; a spent limit still ends the transfer at once.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(ms, 1));
}

}  // namespace

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EasyRequest::~EasyRequest() {
    if (easy_) {
        curl_easy_cleanup(easy_);
    }
    if (url_) {
        curl_url_cleanup(url_);
    }
    if (headers_) {
        curl_slist_free_all(headers_);
    }
}

std::expected<std::unique_ptr<EasyRequest>, Failure> EasyRequest::prepare(Request req) {
    init_curl();
    auto self = std::make_unique<EasyRequest>(Token{});
    self->made_at_ = std::chrono::steady_clock::now();
    self->req_ = std::move(req);
    const Request& r = self->req_;

    self->easy_ = curl_easy_init();
    if (!self->easy_) {
        return std::unexpected(Failure{Failure::Stage::Client, kBuilderError});
    }
    CURL* h = self->easy_;

    auto url = within_url_bound(r) ? parse_web_url(r.url) : std::nullopt;
    if (!url) {
        return std::unexpected(builder_failure());
    }
    append_query_pairs(*url, r.query);
    // A user name or password in the address must never reach a message.
    self->shown_url_ = url->serialise_without_credentials();
    self->url_ = curl_url();
    if (!self->url_) {
        return std::unexpected(builder_failure());
    }
    // The address is final: the transfer library must not resolve its dot segments again. A
    // host that the rules allow but the library refuses cannot be reached.
    if (curl_url_set(self->url_, CURLUPART_URL, url->serialise().c_str(), CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return std::unexpected(self->sending_failure());
    }

    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(self->headers_, line.c_str());
        if (next) {
            self->headers_ = next;
        }
        return next != nullptr;
    };
    for (const auto& [name, value] : r.headers) {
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

    curl_easy_setopt(h, CURLOPT_CURLU, self->url_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every request has its own connection, closed when it ends, and resolves its name anew.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &EasyRequest::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, self.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &EasyRequest::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, self.get());

    const bool has_body = r.body.has_value() || r.stream.has_value();
    if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (r.method != "GET" || has_body) {
        if (has_body) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.stream) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &EasyRequest::on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, self.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.stream->size));
    } else if (r.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (!has_body) {
        // A body-less POST would otherwise be labelled as a form.
        add_header("Content-Type:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, self->headers_);
    self->limit_from_start(self->made_at_);
    return self;
}

Failure EasyRequest::sending_failure() const {
    return Failure{Failure::Stage::Send, "error sending request for url (" + shown_url_ + ")"};
}

void EasyRequest::limit_from_start(std::chrono::steady_clock::time_point now) {
    auto spent = now - made_at_;
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, millis(req_.timeouts.total - spent));
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, millis(req_.timeouts.connect - spent));
}

size_t EasyRequest::on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<EasyRequest*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {  // interim 1xx heads are followed by the real one
            self->head_done_ = true;
            if (!self->req_.read_success_body && static_cast<std::uint16_t>(code - 200) < 100) {
                self->stopped_after_head_ = true;
                return 0;  // ends the transfer here; the body is not wanted
            }
        }
    }
    return len;
}

size_t EasyRequest::on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<EasyRequest*>(user);
    size_t len = size * n;
    if (len > kMaxAnswerBody - self->body_.size()) {
        self->body_too_large_ = true;
        return 0;  // ends the transfer; the body read so far goes with the handle
    }
    if (self->body_.empty()) {
        // Room for the announced length at once (up to the bound) rather than copying a large
        // body over and over as it grows.
        curl_off_t announced = -1;
        curl_easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0) {
            self->body_.reserve(
                std::min<std::size_t>(static_cast<std::size_t>(announced), kMaxAnswerBody));
        }
    }
    self->body_.append(data, len);
    return len;
}

size_t EasyRequest::on_read(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<EasyRequest*>(user);
    BodySource& source = *self->req_.stream;
    std::uint64_t left = source.size - self->sent_;
    size_t want = size * n;
    if (left < want) {
        want = static_cast<size_t>(left);
    }
    if (want == 0) {
        return 0;
    }
    auto got = source.read(buf, want);
    if (!got) {
        self->source_error_ = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0 || *got > want) {
        self->source_error_ = "short body source";
        return CURL_READFUNC_ABORT;
    }
    self->sent_ += *got;
    return *got;
}

Result EasyRequest::outcome(CURLcode rc) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    auto status = static_cast<std::uint16_t>(code);

    if (stopped_after_head_) {
        return Response{status, std::string()};
    }
    if (source_error_) {
        return std::unexpected(Failure{Failure::Stage::Source, std::move(*source_error_)});
    }
    if (body_too_large_) {
        log::err("[http] la respuesta de " + shown_url_ +
                 " se deja de leer: su cuerpo pasa de 16 MiB");
        return Response{status, std::unexpected(std::string(kBodyError))};
    }
    if (rc == CURLE_OK) {
        return Response{status, std::move(body_)};
    }
    if (!head_done_) {
        return std::unexpected(sending_failure());
    }
    return Response{status, std::unexpected(std::string(kBodyError))};
}

}  // namespace cq::http
