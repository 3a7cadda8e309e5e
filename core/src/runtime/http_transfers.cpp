#include "runtime/http_transfers.hpp"

#include "runtime/http_easy.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace cq::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Done = std::move_only_function<void(error_code, Result)>;

// One call, from `send` to its end.
struct Call {
    std::unique_ptr<EasyRequest> request;
    Done done;  // resumes the caller on its own executor
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    bool added = false;  // in the multi handle
    bool finished = false;
};

// One socket curl asked us to watch. The watch is on a duplicate of curl's descriptor: were
// curl to close its own before telling us, its number could be reused by another socket, and
// dropping a watch by that number would then drop someone else's. The duplicate's number stays
// ours until we close it.
struct Watch {
    Watch(const Strand& strand, curl_socket_t s, int dup_fd, const struct stat& st)
        : fd(s), dev(st.st_dev), ino(st.st_ino), desc(strand, dup_fd) {}

    void close() {
        closed = true;
        error_code ignored;
        desc.close(ignored);
    }

    curl_socket_t fd;  // curl's number, what curl is told about
    dev_t dev;
    ino_t ino;
    asio::posix::stream_descriptor desc;
    int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

}  // namespace

// Everything below runs on `strand`, except `begin` (the caller's thread, touching only its own
// call) and `shutdown` (when nothing runs the io_context any more).
struct Transfers::Core : std::enable_shared_from_this<Core> {
    explicit Core(asio::io_context& context)
        : io(context), strand(asio::make_strand(context)), timer(strand) {
        init_curl();
        multi = curl_multi_init();
        if (multi) {
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::socket_callback);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::timer_callback);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
            // No request shares a connection with another.
            curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        }
    }

    ~Core() { shutdown(); }

    template <class Handler>
    static void begin(const std::weak_ptr<Core>& weak, const std::shared_ptr<Call>& call,
                      Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        call->done = [h = std::move(handler), ex](error_code ec, Result r) mutable {
            asio::post(ex, [h = std::move(h), ec, r = std::move(r)]() mutable {
                std::move(h)(ec, std::move(r));
            });
        };
        auto core = weak.lock();
        if (!core || !core->multi) {
            auto done = std::move(call->done);
            done(error_code(), std::unexpected(Failure{Failure::Stage::Client, kBuilderError}));
            return;
        }
        call->work.emplace(core->io.get_executor());
        {
            std::lock_guard lk(core->begun_mu);
            core->begun.insert(call);
        }
        ++core->running;
        if (slot.is_connected()) {
            std::weak_ptr<Call> weak_call = call;
            slot.assign([weak, weak_call](asio::cancellation_type) {
                if (auto c = weak.lock()) {
                    asio::post(c->strand, [weak, weak_call] {
                        auto core = weak.lock();
                        auto abandoned = weak_call.lock();
                        if (core && abandoned) {
                            core->abandon(abandoned);
                        }
                    });
                }
            });
        }
        asio::post(core->strand, [weak, call] {
            if (auto c = weak.lock()) {
                c->start(call);
            }
        });
    }

    void start(const std::shared_ptr<Call>& call) {
        if (call->finished) {
            return;
        }
        CURL* easy = call->request->handle();
        // The limits count from the call, not from when the strand got to it.
        call->request->limit_from_start(std::chrono::steady_clock::now());
        calls.emplace(easy, call);
        call->added = true;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            calls.erase(easy);
            call->added = false;
            finish(call, error_code(),
                   std::unexpected(Failure{Failure::Stage::Client, kBuilderError}));
        }
    }

    // The caller gave up: the transfer goes at once (curl closes its connection mid-way), and
    // its callbacks, the body source's included, are never called again.
    void abandon(const std::shared_ptr<Call>& call) {
        if (call->finished) {
            return;
        }
        remove(call);
        finish(call, asio::error::operation_aborted, Result{});
    }

    void remove(const std::shared_ptr<Call>& call) {
        if (call->added) {
            CURL* easy = call->request->handle();
            calls.erase(easy);
            curl_multi_remove_handle(multi, easy);
            call->added = false;
        }
        call->request.reset();
    }

    void finish(const std::shared_ptr<Call>& call, error_code ec, Result result) {
        if (call->finished) {
            return;
        }
        call->finished = true;
        --running;
        {
            std::lock_guard lk(begun_mu);
            begun.erase(call);
        }
        auto done = std::move(call->done);
        call->work.reset();
        done(ec, std::move(result));
    }

    // Hands every finished transfer its outcome.
    void drain() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            auto it = calls.find(easy);
            if (it == calls.end()) {
                continue;
            }
            auto call = it->second;
            Result result = call->request->outcome(rc);
            remove(call);
            finish(call, error_code(), std::move(result));
        }
    }

    static int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*) {
        static_cast<Core*>(user)->on_socket(s, what);
        return 0;
    }

    static int timer_callback(CURLM*, long timeout_ms, void* user) {
        static_cast<Core*>(user)->on_timer(timeout_ms);
        return 0;
    }

    void on_socket(curl_socket_t s, int what) {
        auto it = watches.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (it != watches.end()) {
                it->second->close();
                watches.erase(it);
            }
            return;
        }
        struct stat st {};
        if (::fstat(s, &st) != 0) {
            return;  // cannot be watched; the transfer ends at its time limit
        }
        if (it != watches.end() && (it->second->dev != st.st_dev || it->second->ino != st.st_ino)) {
            it->second->close();  // the number now names another socket
            watches.erase(it);
            it = watches.end();
        }
        if (it == watches.end()) {
            int dup_fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
            if (dup_fd < 0) {
                return;  // as above
            }
            try {
                it = watches.emplace(s, std::make_shared<Watch>(strand, s, dup_fd, st)).first;
            } catch (const boost::system::system_error&) {
                ::close(dup_fd);
                return;
            }
        }
        it->second->want = what;
        arm(it->second);
    }

    void arm(const std::shared_ptr<Watch>& w) {
        std::weak_ptr<Core> weak = weak_from_this();
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::bind_executor(strand, [weak, w](error_code ec) {
                                   w->reading = false;
                                   if (auto c = weak.lock()) {
                                       c->on_ready(w, CURL_CSELECT_IN, ec);
                                   }
                               }));
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                               asio::bind_executor(strand, [weak, w](error_code ec) {
                                   w->writing = false;
                                   if (auto c = weak.lock()) {
                                       c->on_ready(w, CURL_CSELECT_OUT, ec);
                                   }
                               }));
        }
    }

    void on_ready(const std::shared_ptr<Watch>& w, int flags, error_code ec) {
        if (w->closed || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            flags |= CURL_CSELECT_ERR;
        }
        int still_running = 0;
        curl_multi_socket_action(multi, w->fd, flags, &still_running);
        drain();
        if (!ec && !w->closed) {
            arm(w);
        }
    }

    void on_timer(long timeout_ms) {
        if (timeout_ms < 0) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        std::weak_ptr<Core> weak = weak_from_this();
        timer.async_wait(asio::bind_executor(strand, [weak](error_code ec) {
            if (ec) {
                return;
            }
            if (auto c = weak.lock()) {
                int still_running = 0;
                curl_multi_socket_action(c->multi, CURL_SOCKET_TIMEOUT, 0, &still_running);
                c->drain();
            }
        }));
    }

    // Removes and frees every call begun and not finished, also those that never reached the
    // strand (its connection closes, an upload's file with it), then the multi handle. The
    // waiting calls are dropped without being resumed: their frames hold the call, whose `done`
    // holds the frames, so that cycle is cut here.
    void shutdown() {
        if (!multi) {
            return;
        }
        std::set<std::shared_ptr<Call>> left;
        {
            std::lock_guard lk(begun_mu);
            left.swap(begun);
        }
        calls.clear();
        for (const auto& call : left) {
            if (call->added) {
                curl_multi_remove_handle(multi, call->request->handle());
                call->added = false;
            }
            call->request.reset();
            call->finished = true;
            call->done = nullptr;
            call->work.reset();
        }
        curl_multi_cleanup(multi);
        multi = nullptr;
        for (auto& [s, w] : watches) {
            w->close();
        }
        watches.clear();
        timer.cancel();
        running = 0;
    }

    asio::io_context& io;
    Strand strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::map<CURL*, std::shared_ptr<Call>> calls;  // in the multi handle
    // Every call from `begin` to `finish`, on the strand or not yet: `begin` runs on the
    // caller's thread.
    std::mutex begun_mu;
    std::set<std::shared_ptr<Call>> begun;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::atomic<std::size_t> running{0};
};

Transfers::Transfers(asio::io_context& io) : core_(std::make_shared<Core>(io)) {}

Transfers::~Transfers() {
    core_->shutdown();
}

std::size_t Transfers::in_flight() const {
    return core_->running.load();
}

asio::awaitable<Result> Transfers::send(Request req) {
    auto prepared = EasyRequest::prepare(std::move(req));
    if (!prepared) {
        co_return std::unexpected(std::move(prepared.error()));
    }
    auto call = std::make_shared<Call>();
    call->request = std::move(*prepared);
    std::weak_ptr<Core> core = core_;
    auto initiate = [core, call](auto handler) { Core::begin(core, call, std::move(handler)); };
    Result result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, Result)>(
            initiate, asio::use_awaitable);
    co_return result;
}

}  // namespace cq::http
