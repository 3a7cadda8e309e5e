// Stand-alone fake backend / authentication server for end-to-end tests.
//
//   fake-backend [--routes FILE] [--log FILE]
//
// FILE of --routes: a JSON array of replies, each
//   {"method": "GET", "path": "/api/profile", "status": 200, "body": "...",
//    "body_json": {...}, "headers": {"Name": "value"}, "delay_ms": 0,
//    "mode": "normal|stall_head|stall_body|partial_body|drop", "partial_bytes": 0}
// Replies of the same method and path are answered in turn; the last one stays.
// --log appends one JSON line per request: request_line, headers, body (as text).
// Prints "listening on http://127.0.0.1:PORT" once ready; ends on SIGINT or SIGTERM.
#include "fakes/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

using cq::test::FakeBackend;
using cq::test::FakeReply;
using cq::test::RecordedRequest;

namespace {

FakeReply::Mode parse_mode(const std::string& m) {
    if (m == "stall_head") {
        return FakeReply::Mode::StallHead;
    }
    if (m == "stall_body") {
        return FakeReply::Mode::StallBody;
    }
    if (m == "partial_body") {
        return FakeReply::Mode::PartialBody;
    }
    if (m == "drop") {
        return FakeReply::Mode::Drop;
    }
    return FakeReply::Mode::Normal;
}

int usage() {
    std::cerr << "usage: fake-backend [--routes FILE] [--log FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string routes_file;
    std::string log_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--routes" && i + 1 < argc) {
            routes_file = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            log_file = argv[++i];
        } else {
            return usage();
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    FakeBackend server;
    if (!routes_file.empty()) {
        std::ifstream in(routes_file);
        nlohmann::json routes;
        try {
            routes = nlohmann::json::parse(in);
        } catch (const std::exception& e) {
            std::cerr << "fake-backend: cannot read " << routes_file << ": " << e.what() << "\n";
            return 2;
        }
        for (const auto& r : routes) {
            FakeReply reply;
            reply.status = r.value("status", 200);
            if (r.contains("body_json")) {
                reply.body = r["body_json"].dump();
            } else {
                reply.body = r.value("body", "");
            }
            if (r.contains("headers")) {
                for (const auto& [k, v] : r["headers"].items()) {
                    reply.headers.emplace_back(k, v.get<std::string>());
                }
            }
            reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
            reply.mode = parse_mode(r.value("mode", "normal"));
            reply.partial_bytes = r.value("partial_bytes", 0);
            server.route(r.value("method", "GET"), r.value("path", "/"), std::move(reply));
        }
    }
    std::mutex log_mu;
    std::ofstream log;
    if (!log_file.empty()) {
        log.open(log_file, std::ios::app);
        server.on_request([&](const RecordedRequest& req) {
            nlohmann::json line;
            line["request_line"] = req.request_line;
            line["headers"] = nlohmann::json::array();
            for (const auto& [k, v] : req.headers) {
                line["headers"].push_back({k, v});
            }
            line["body"] = req.body;
            std::lock_guard lk(log_mu);
            log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            log.flush();
        });
    }
    std::cout << "listening on " << server.base_url() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
