// The core without the GUI shell, for tests and scripting: JSON command lines on stdin, one
// JSON line per reply and per event on file descriptor 3 (when open). Stdout and stderr carry
// only the program's own log lines. End of stdin, SIGINT and SIGTERM run the exit steps and
// exit with code 0.

#include "app/dispatcher.hpp"
#include "app/exit_steps.hpp"
#include "app/startup.hpp"
#include "json/bounded_parse.hpp"
#include "json/record.hpp"
#include "json/value_release.hpp"
#include "runtime/line_reader.hpp"
#include "runtime/runtime.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace cq {
namespace {

// A command line longer than this is refused as soon as it passes it, never held whole.
constexpr std::size_t kMaxCommandLine = std::size_t{16} << 20;

// The reply keeps the call's id until the call ends, outside the commands' memory count: a
// caller needs a number or a short text to match replies, never more than this.
constexpr std::size_t kMaxIdText = 1024;

// SIGINT and SIGTERM make a pipe readable, which the input loop watches beside stdin, and end
// a line's wait for memory: the signals end the program as the end of input does, on the main
// thread.
class ExitSignals {
  public:
    explicit ExitSignals(boost::asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        signals_.async_wait(
            [fd = fds_[1], stop = stop_](const boost::system::error_code& ec, int) mutable {
                if (!ec) {
                    stop.request_stop();
                    char byte = 1;
                    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
                }
            });
    }
    ~ExitSignals() {
        signals_.cancel();
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    int fd() const { return fds_[0]; }
    std::stop_token stop_token() const { return stop_.get_token(); }

  private:
    std::stop_source stop_;
    boost::asio::signal_set signals_;
    int fds_[2] = {-1, -1};
};

// Whole lines on fd 3, one write per line so concurrent replies never interleave.
class LineChannel {
  public:
    explicit LineChannel(int fd) : fd_(fd) {}

    void write(const Json& value) {
        if (fd_ < 0) {
            return;
        }
        std::string line = json::to_json_text(value);
        line.push_back('\n');
        std::lock_guard lk(mu_);
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;  // the reader went away; replies are dropped, the core goes on
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    std::mutex mu_;
};

class HeadlessHandle : public AppHandle {
  public:
    explicit HeadlessHandle(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}

    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        channel_->write(line);
        return {};
    }

    std::filesystem::path resource_dir() const override {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : exe.parent_path();
    }

  private:
    std::shared_ptr<LineChannel> channel_;
};

// Counts the calls still waiting for their reply, so end of input can let them finish.
class InFlight {
  public:
    void add() {
        std::lock_guard lk(mu_);
        ++count_;
    }
    void done() {
        std::lock_guard lk(mu_);
        if (--count_ == 0) {
            cv_.notify_all();
        }
    }
    void wait_idle() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

Json reply_line(const Json& id, CommandResult result) {
    Json line = Json::object();
    line["id"] = id;
    if (result) {
        line["ok"] = std::move(*result);
    } else {
        line["err"] = std::move(result.error());
    }
    return line;
}

// Whether a call's id writes at most kMaxIdText bytes of compact JSON; a large value is looked
// at only as far as the limit.
bool small_id(const Json& id) {
    // Every value writes at least one byte and a text at least its own bytes: a value past the
    // limit by this count is never written out.
    std::size_t least = 0;
    std::vector<const Json*> pending{&id};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        ++least;
        if (value->is_string()) {
            least += value->get_ref<const std::string&>().size();
        } else if (value->is_structured()) {
            least += value->size();
            if (least > kMaxIdText) {
                return false;
            }
            for (auto it = value->begin(); it != value->end(); ++it) {
                pending.push_back(&*it);
                if (value->is_object()) {
                    least += it.key().size();
                }
            }
        }
        if (least > kMaxIdText) {
            return false;
        }
    }
    return json::to_json_text(id).size() <= kMaxIdText;
}

// What is wrong with a line that is not a command's JSON object, in the reply's words.
std::string unreadable_line_text(const std::expected<CommandText, std::string>& read) {
    if (!read) {
        return read.error();
    }
    if (read->parsed.too_large) {
        return json::memory_limit_text();
    }
    return "se esperaba un objeto JSON";
}

// Answers or dispatches one command line. A line waits for what the commands in flight hold to
// leave it room; `stop` ends the wait, and the line is refused.
void handle_line(const std::string& text, Dispatcher& dispatcher, CommandMemory& memory,
                 std::stop_token stop, const std::shared_ptr<LineChannel>& channel,
                 const std::shared_ptr<InFlight>& in_flight) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    // Read without recursion, with the records' depth limit and within what the commands in
    // flight leave of their memory bound; the arguments are moved on, never copied.
    auto read = memory.read_when_room(text, std::move(stop));
    // Nothing of a refused line is kept, its id neither: it is answered as a line over the
    // length limit is.
    if (read && read->no_room) {
        channel->write(reply_line(
            nullptr, std::unexpected("línea de orden rechazada: " + commands_memory_text())));
        return;
    }
    if (!read || read->parsed.too_large || !read->parsed.value.is_object()) {
        channel->write(reply_line(
            nullptr, std::unexpected("línea de orden no válida: " + unreadable_line_text(read))));
        return;
    }
    Json& request = read->parsed.value;
    auto id_member = request.find("id");
    Json id = id_member != request.end() ? std::move(*id_member) : Json(nullptr);
    if (!small_id(id)) {
        json::release_value(id);
        channel->write(reply_line(
            nullptr, std::unexpected(fmt::format("línea de orden no válida: el id pasa de {} bytes",
                                                 kMaxIdText))));
        return;
    }
    if (read->parsed.too_deep) {
        channel->write(reply_line(
            id, std::unexpected("línea de orden no válida: " + json::nesting_limit_text())));
        return;
    }
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
        channel->write(reply_line(id, std::unexpected("línea de orden no válida: falta cmd")));
        return;
    }
    std::string name = cmd->get<std::string>();
    auto args_member = request.find("args");
    Json args = args_member != request.end() ? std::move(*args_member) : Json::object();

    in_flight->add();
    bool accepted = dispatcher.invoke(
        name, std::move(args),
        [channel, in_flight, id](CommandResult r) {
            channel->write(reply_line(id, std::move(r)));
            in_flight->done();
        },
        std::move(read->memory));
    if (!accepted) {
        channel->write(reply_line(id, std::unexpected(command_not_found_text(name))));
        in_flight->done();
    }
}

// The program's exit steps, the same as the tray's quit, run on the workers while this thread
// waits.
void exit_program(const std::shared_ptr<AppState>& state) {
    auto done =
        boost::asio::co_spawn(state->executor, run_exit_steps(state), boost::asio::use_future);
    done.wait();
}

int run_headless() {
    // A vanished reader of fd 3 must not kill the core.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    if (::fcntl(3, F_GETFD) != -1) {
        fd = 3;
        // Children (the capture engine) must not hold the reply channel open.
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    auto channel = std::make_shared<LineChannel>(fd);
    auto in_flight = std::make_shared<InFlight>();

    Runtime runtime;
    ExitSignals signals(runtime.io());
    auto state = start_core(runtime);
    state->app_handle.set(std::make_shared<HeadlessHandle>(channel));
    Dispatcher dispatcher(state);

    LineReader input(STDIN_FILENO, kMaxCommandLine, signals.fd());
    for (;;) {
        auto item = input.next();
        if (item.kind == LineReader::Kind::Line) {
            handle_line(item.text, dispatcher, state->command_memory, signals.stop_token(), channel,
                        in_flight);
        } else if (item.kind == LineReader::Kind::TooLong) {
            channel->write(reply_line(
                nullptr, std::unexpected(fmt::format("línea de orden no válida: más de {} MiB",
                                                     kMaxCommandLine >> 20))));
        } else {
            // Every call read before the end of input gets its answer before the program goes;
            // a signal, as the window's exit request, waits for none.
            if (item.kind == LineReader::Kind::End) {
                in_flight->wait_idle();
            }
            break;
        }
    }
    exit_program(state);
    runtime.stop();
    return 0;
}

}  // namespace
}  // namespace cq

int main() {
    return cq::run_headless();
}
