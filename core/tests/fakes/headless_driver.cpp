/*
 * Runs the headless program as a child process and talks to it over pipes. The constructor spawns
 * it with stdin, stdout, stderr and, optionally, fd 3 redirected. It starts three reader threads
 * that split each output stream into lines under mu_ and wake cv_. Commands go out as one JSON
 * object per line with a rising id. reply, events and the wait_* methods rescan the collected
 * lines under the same lock. finish closes the input; wait_exit reaps the child and then joins the
 * readers, so all output is collected by the time an exit code is returned.
 */
#include "fakes/headless_driver.hpp"
#include "support/time_scale.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

// The environment of this process; the child receives a filtered copy of it.
extern char** environ;

namespace cq::test {

using namespace std::chrono_literals;

HeadlessDriver::HeadlessDriver(const std::vector<std::string>& env)
    : HeadlessDriver(env, Options{}) {}

// Every pipe is created close-on-exec. The dup2 actions clear that flag only on the copies at fds
// 0 to 3 in the child, so the parent's own ends do not leak into the program.
HeadlessDriver::HeadlessDriver(const std::vector<std::string>& extra_env, Options options) {
    int in[2], out[2], err[2], ch[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(ch, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Without the reply channel, the child's fd 3 is not redirected. ch[1] is still closed below,
    // so the channel reader sees end of file at once and channel_ stays empty.
    if (options.reply_channel) {
        posix_spawn_file_actions_adddup2(&fa, ch[1], 3);
    }
    // The fakes' listening sockets must not live on in the program.
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    // Inherited variables starting with CORVANTIQUELL_ or OBS_WS_ are dropped, so such settings
    // reach the program only through extra_env. extra_env is appended after the inherited entries.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v = *e;
        if (!v.starts_with("CORVANTIQUELL_") && !v.starts_with("OBS_WS_")) {
            env.emplace_back(v);
        }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // The default program is corvantiquell-headless in CQ_BIN_DIR.
    std::string prog = options.program.empty() ? std::string(CQ_BIN_DIR) + "/corvantiquell-headless"
                                               : options.program;
    char* argv[] = {prog.data(), nullptr};
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close the child's ends. If it kept out[1], err[1] or ch[1] open, the readers
    // would never see end of file when the program exits.
    for (int fd : {in[0], out[1], err[1], ch[1]}) {
        ::close(fd);
    }
    in_ = in[1];
    // On failure no reader has started yet, so the parent's four ends are closed here and no
    // thread is left to join.
    if (rc != 0) {
        pid_ = -1;
        for (int fd : {in[1], out[0], err[0], ch[0]}) {
            ::close(fd);
        }
        throw std::runtime_error("cannot start the headless driver");
    }
    // Each reader owns its fd and closes it at end of file. The vectors they fill are only touched
    // under mu_.
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_); });
    readers_.emplace_back([this, fd = ch[0]] { read_lines(fd, channel_); });
}

HeadlessDriver::~HeadlessDriver() {
    // finish waits up to 30 s, scaled, after closing the input; the program is killed and reaped
    // only if it is still running. When finish succeeded, readers_ was already joined and cleared,
    // so the loop below joins only readers left from a timed-out run.
    if (!finish(30s) && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) {
        t.join();
    }
}

// Bytes build up in pending until a newline arrives, and each complete line is stored without its
// '\n'. For example, reads of "a\nb" then "c\n" store "a" and then "bc". A fragment still lacking
// a newline at end of file is not stored.
void HeadlessDriver::read_lines(int fd, std::vector<std::string>& into) {
    std::string pending;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried. Any other error, or end of file, ends the
        // loop.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lk(mu_);
                into.push_back(pending.substr(0, pos));
            }
            // Notified after every line, so each waiter's predicate is checked against each new
            // line.
            cv_.notify_all();
            pending.erase(0, pos + 1);
        }
    }
    ::close(fd);
}

// ready runs with mu_ held, so predicates may read out_, err_ and channel_ directly. The timeout
// is stretched by scaled().
bool HeadlessDriver::wait_until(std::chrono::milliseconds timeout,
                                const std::function<bool()>& ready) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, scaled(timeout), ready);
}

// write may accept only part of the text, so the loop continues with the rest. If write fails or
// writes nothing, an exception is thrown.
void HeadlessDriver::send_raw(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n <= 0) {
            throw std::runtime_error("headless driver input closed");
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

int HeadlessDriver::send(const std::string& cmd, const Json& args) {
    // Ids start at 1 and rise by one per command. The line sent looks like
    // {"args":{},"cmd":"x","id":1} followed by a newline.
    int id = next_id_++;
    Json line;
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = args;
    send_raw(line.dump() + "\n");
    return id;
}

std::optional<Json> HeadlessDriver::reply(int id, std::chrono::milliseconds timeout) {
    std::optional<Json> found;
    wait_until(timeout, [&] {
        for (const auto& l : channel_) {
            // Lines that are not JSON parse to a discarded value, which is not an object, so they
            // are skipped. The first line carrying the id wins.
            auto j = Json::parse(l, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == id) {
                found = j;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Json> HeadlessDriver::call(const std::string& cmd, const Json& args,
                                         std::chrono::milliseconds timeout) {
    return reply(send(cmd, args), timeout);
}

// Builds a snapshot under the lock. Only lines whose "event" equals name count, and each
// contributes its "payload" member.
std::vector<Json> HeadlessDriver::events(const std::string& name) const {
    std::vector<Json> found;
    std::lock_guard lk(mu_);
    for (const auto& l : channel_) {
        auto j = Json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("event") && j["event"] == name) {
            found.push_back(j["payload"]);
        }
    }
    return found;
}

bool HeadlessDriver::wait_events(const std::string& name, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    // Counts every matching event line since the program started, not only new ones. A count that
    // is already reached returns true at once.
    return wait_until(timeout, [&] {
        std::size_t n = 0;
        for (const auto& l : channel_) {
            auto j = Json::parse(l, nullptr, false);
            n += j.is_object() && j.contains("event") && j["event"] == name;
        }
        return n >= count;
    });
}

std::vector<std::string> HeadlessDriver::out_lines() const {
    std::lock_guard lk(mu_);
    return out_;
}

std::vector<std::string> HeadlessDriver::channel_lines() const {
    std::lock_guard lk(mu_);
    return channel_;
}

std::vector<std::string> HeadlessDriver::err_lines() const {
    std::lock_guard lk(mu_);
    return err_;
}

// Counts lines, not occurrences: a line holding text twice adds one. wait_out and wait_err call it
// with mu_ held.
std::size_t HeadlessDriver::count_with(const std::vector<std::string>& lines,
                                       const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines) {
        n += l.find(text) != std::string::npos;
    }
    return n;
}

bool HeadlessDriver::wait_out(const std::string& text, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return count_with(out_, text) >= count; });
}

bool HeadlessDriver::wait_err(const std::string& text, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    return wait_until(timeout, [&] { return count_with(err_, text) >= count; });
}

std::optional<int> HeadlessDriver::finish(std::chrono::milliseconds timeout) {
    // Closing stdin gives the program end of file. Setting in_ to -1 makes a second call only
    // wait.
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    return wait_exit(timeout);
}

// A known exit code is returned straight away. Otherwise the child is polled with WNOHANG every 20
// ms until the deadline, so after a time-out a later call can wait again.
std::optional<int> HeadlessDriver::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) {
        return exit_code_;
    }
    if (pid_ <= 0) {
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    // A normal exit gives its status. Death by a signal gives 128 plus the signal number, for
    // example 137 after SIGKILL.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Everything the program wrote is read before its exit is reported.
    for (auto& t : readers_) {
        t.join();
    }
    // Cleared so the destructor does not join these threads a second time.
    readers_.clear();
    return exit_code_;
}

}  // namespace cq::test
