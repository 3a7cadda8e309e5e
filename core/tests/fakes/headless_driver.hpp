#pragma once

#include "json/json.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cq::test {

// The headless driver as a child process: commands go in on its standard input, replies and
// events come back on its fd 3, and both log streams are collected line by line. The limits of
// its waits are stretched in sanitizer builds (support/time_scale.hpp).
class HeadlessDriver {
  public:
    struct Options {
        std::string program;        // empty: the built headless program
        bool reply_channel = true;  // whether fd 3 is open in the program
    };

    // `env` is added to this process's environment, without any CORVANTIQUELL_ or OBS_WS_
    // variable of its own.
    explicit HeadlessDriver(const std::vector<std::string>& env);
    HeadlessDriver(const std::vector<std::string>& env, Options options);
    ~HeadlessDriver();  // closes the input, waits a while, then kills
    HeadlessDriver(const HeadlessDriver&) = delete;
    HeadlessDriver& operator=(const HeadlessDriver&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `text` to the program's input as it is.
    void send_raw(std::string_view text);
    // Sends one command; returns its id.
    int send(const std::string& cmd, const Json& args = Json::object());
    // The reply line of that id ({"id":..,"ok":..} or {"id":..,"err":..}); nothing on time-out.
    std::optional<Json> reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // send + reply.
    std::optional<Json> call(const std::string& cmd, const Json& args = Json::object(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Every event line received so far with that name, in order.
    std::vector<Json> events(const std::string& name) const;
    // Waits until `count` events of that name have arrived.
    bool wait_events(const std::string& name, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    std::vector<std::string> out_lines() const;
    // Every line of the reply channel as it arrived.
    std::vector<std::string> channel_lines() const;
    std::vector<std::string> err_lines() const;
    // Waits until some line of the stream holds `text` (at least `count` such lines).
    bool wait_out(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_err(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    static std::size_t count_with(const std::vector<std::string>& lines, const std::string& text);

    // Ends the input (the program's exit steps run) and waits for the exit code; by then every
    // line the program wrote has been read.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The same wait with the input left open (the program ends by some other cause).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    void read_lines(int fd, std::vector<std::string>& into);
    bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const;

    pid_t pid_ = -1;
    int in_ = -1;
    int next_id_ = 1;
    std::optional<int> exit_code_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> out_, err_, channel_;
    std::vector<std::thread> readers_;
};

}  // namespace cq::test
