// A stand-alone fake OBS for end-to-end tests: serves obs-websocket 5 until SIGINT/SIGTERM,
// then quits as OBS does (ExitStarted, close 1001).
#include "fakes/fake_obs.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// Printed alone by --help or -h, and after the message of every usage error. The option loop in
// main handles each option listed here, plus -h.
constexpr const char* kUsage = R"(usage: fake-obs [options]
  --host ADDR               listen address (127.0.0.1)
  --port N                  port (0: a free one; the chosen port is printed)
  --password TEXT           require authentication with this password
  --password-env VAR        same, the password taken from the environment variable VAR
  --profile V               32.2.1 (default), 30.0.2 or 29.0.2
  --obs-version V           override GetVersion's obsVersion
  --websocket-version V     override obsWebSocketVersion (Hello and GetVersion)
  --rpc-version N           override GetVersion's rpcVersion
  --handshake MODE          normal, no-websocket, no-hello, event-before-hello, no-identified
  --record-dir DIR          initial record directory (saved replays go there)
  --save-delay-ms N         pause between SaveReplayBuffer's answer and ReplayBufferSaved (50)
  --no-replay-buffer        the profile had the replay buffer off at start (604)
  --fault TYPE=FAULT        apply FAULT to every request TYPE ("*" = any request); FAULT is
                            no-answer, wrong-id, drop, close:CODE[:REASON],
                            refuse:CODE[:COMMENT], delay:MS, event-burst:N[:TYPE],
                            event-first[:TYPE]
  --fault-once TYPE=FAULT   the same, for the first matching request only
  --request-log FILE        append one JSON line per request received
Prints "fake-obs listening on ADDR:PORT" once ready.)";

// Exit status 2 marks a bad command line. main returns status 1 instead when it cannot listen or
// cannot open the request log.
[[noreturn]] void usage_error(const std::string& msg) {
    std::cerr << "fake-obs: " << msg << "\n" << kUsage << std::endl;
    std::exit(2);
}

}  // namespace

// Options are read left to right, so when an option is repeated its last value wins; --password
// and --password-env both set the same field. --fault and --fault-once are the exception: each one
// adds a rule.
int main(int argc, char** argv) {
    using namespace cq::test;
    FakeObsOptions opts;
    std::string log_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value and advances i, so the loop does not read
        // that value as an option. An option at the end with no value is a usage error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("missing value for " + a);
            }
            return argv[++i];
        };
        // Accepts only a whole decimal in [0, max]. For example, "12x" fails because end stops at
        // 'x', "" fails the empty check, and "-1" fails n < 0.
        auto number = [&](long max) -> long {
            std::string v = value();
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 0 || n > max) {
                usage_error("bad number for " + a + ": " + v);
            }
            return n;
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage << std::endl;
            return 0;
        } else if (a == "--host") {
            opts.host = value();
        } else if (a == "--port") {
            // 0 is allowed and lets the fake choose a free port. That is why the port printed
            // below is read back from the fake rather than taken from opts.
            opts.port = static_cast<std::uint16_t>(number(65535));
        } else if (a == "--password") {
            opts.password = value();
        } else if (a == "--password-env") {
            std::string var = value();
            const char* pw = std::getenv(var.c_str());
            if (!pw) {
                usage_error(var + " is not set");
            }
            opts.password = pw;
        } else if (a == "--profile") {
            auto p = parse_fake_obs_profile(value());
            if (!p) {
                usage_error("unknown profile");
            }
            opts.profile = *p;
        } else if (a == "--obs-version") {
            opts.obs_version = value();
        } else if (a == "--websocket-version") {
            opts.websocket_version = value();
        } else if (a == "--rpc-version") {
            opts.rpc_version = static_cast<std::uint32_t>(number(0x7fffffff));
        } else if (a == "--handshake") {
            auto h = parse_fake_obs_handshake(value());
            if (!h) {
                usage_error("unknown handshake mode");
            }
            opts.handshake = *h;
        } else if (a == "--record-dir") {
            opts.record_directory = value();
        } else if (a == "--save-delay-ms") {
            // The cap of 3'600'000 ms is one hour.
            opts.save_delay = std::chrono::milliseconds(number(3'600'000));
        } else if (a == "--no-replay-buffer") {
            opts.replay_buffer_available = false;
        } else if (a == "--fault" || a == "--fault-once") {
            std::string v = value();
            auto eq = v.find('=');
            auto fault =
                eq == std::string::npos ? std::nullopt : parse_fake_obs_fault(v.substr(eq + 1));
            if (!fault) {
                usage_error("bad fault: " + v);
            }
            std::string type = v.substr(0, eq);
            // A "*" type is stored as an empty string. The last field is 1 for --fault-once and -1
            // for --fault.
            opts.rules.push_back(
                {type == "*" ? "" : type, *fault, nullptr, a == "--fault-once" ? 1 : -1});
        } else if (a == "--request-log") {
            log_path = value();
        } else {
            usage_error("unknown option " + a);
        }
    }

    // Signals are taken by sigwait below; the fake's thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Without this block, SIGINT or SIGTERM could be delivered to a thread that does not block it.
    // The default action would then end the process before sigwait returns and before the shutdown
    // steps run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<FakeObs> fake;
    // Any exception from the constructor is reported as a failure to listen and gives status 1.
    try {
        fake = std::make_unique<FakeObs>(opts);
    } catch (const std::exception& e) {
        std::cerr << "fake-obs: cannot listen: " << e.what() << std::endl;
        return 1;
    }
    std::ofstream log;
    std::mutex log_mu;
    // With no --request-log, no callback is set. The file is opened for appending, so earlier
    // content is kept.
    if (!log_path.empty()) {
        log.open(log_path, std::ios::app);
        if (!log) {
            std::cerr << "fake-obs: cannot open " << log_path << std::endl;
            return 1;
        }
        // log_mu keeps lines whole if the callback is called from more than one thread. log and
        // log_mu are captured by reference.
        fake->on_request([&](const FakeObsRequest& r) {
            cq::Json line{{"connection", r.connection},
                          {"requestType", r.request_type},
                          {"requestId", r.request_id},
                          {"requestData", r.request_data}};
            std::lock_guard lk(log_mu);
            // std::endl flushes each line, so a test reading the file sees each request as soon as
            // it is logged.
            log << line.dump() << std::endl;
        });
    }
    // This line is printed only after the request log is set up, so a test that waits for it
    // misses no logged request.
    std::cout << fmt::format("fake-obs listening on {}:{}", opts.host, fake->port()) << std::endl;

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives. Which of the two arrived is not used.
    sigwait(&signals, &sig);
    fake->shutdown();
    // Waits at most three seconds for connections to close; the result is ignored and shutdown
    // goes on either way.
    fake->wait_for_connections_closed(std::chrono::seconds(3));
    // Destroying the fake here, before log and log_mu go out of scope, stops the request callback
    // from using them after they are gone.
    fake.reset();
    std::cout << "fake-obs stopped" << std::endl;
    return 0;
}
