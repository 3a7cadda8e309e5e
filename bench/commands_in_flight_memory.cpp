// Resident memory of the headless program while many large password changes wait for a backend
// that holds its answers: each line carries a 15 MiB password (or, with --id, a short password
// and a large id: a 3 MiB array of empty arrays or a 15 MiB text); once every line was either
// answered or sent on (at most 10 s after the first request, within the calls' own time
// limit), the backend answers them all. Prints, for each program and line count,
// the resident size before the lines, its peak (VmHWM), the resident size once every line was
// answered (after a pause for the late return of free memory), and what the lines were
// answered. The programs run one after the other, round after round, so they are measured side
// by side. Figures only: nothing is asserted.
//
//   build/bench/bench_commands_in_flight_memory [--program PATH]... [--lines N]... [--rounds R]
//                     [--id array|text]
//                     (the headless program built beside it, 10 and 40 lines, one round by default)

#include "fakes/backend_answer_gate.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/headless_driver.hpp"
#include "fixtures/headless_session.hpp"
#include "support/resident_memory.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The line's id as JSON text: empty for the driver's own numbers.
std::string large_id(const std::string& kind) {
    if (kind == "array") {
        std::string text = "[[]";
        while (text.size() < (std::size_t{3} << 20)) {
            text += ",[]";
        }
        return text + "]";
    }
    if (kind == "text") {
        return "\"" + std::string(std::size_t{15} << 20, 'i') + "\"";
    }
    return "";
}

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Figures {
    double before = 0;
    double peak = 0;
    double after = 0;
    std::size_t sent = 0;  // requests that reached the backend while it held its answers
    std::map<std::string, std::size_t> answers;  // reply text (ok or the error) -> lines
};

std::string reply_kind(const Json& reply) {
    if (reply.contains("ok")) {
        return "ok " + reply["ok"].dump();
    }
    std::string err = reply.value("err", std::string("?"));
    return (reply["id"].is_null() ? "err (no id) " : "err ") + err.substr(0, 100);
}

std::optional<Figures> run(const std::string& program, std::size_t lines, const std::string& id) {
    cq::test::FakeBackend backend;
    backend.set_body_limit(64);
    backend.route("PATCH", "/api/profile", cq::test::FakeReply::json(200, "{}"));
    cq::test::BackendAnswerGate gate(backend, 120s);
    cq::bench::SessionHome home;
    std::vector<std::string> env = {
        "CORVANTIQUELL_DATA_DIR=" + home.data.string(),
        "CORVANTIQUELL_VIDEO_DIR=" + (home.tmp.path() / "videos").string(),
        "CORVANTIQUELL_API_URL=" + backend.base_url(),
        "OBS_WS_HOST=127.0.0.1",
        "OBS_WS_PORT=1",
    };
    cq::test::HeadlessDriver app(env, cq::test::HeadlessDriver::Options{program, true});
    // Started and idle.
    if (!app.call("get_session_status")) {
        std::fprintf(stderr, "%s does not answer\n", program.c_str());
        return std::nullopt;
    }
    Figures f;
    f.before = cq::test::resident_mib(app.pid()).value_or(0);
    const Json args = {
        {"newPassword", id.empty() ? std::string(std::size_t{15} << 20, 'p') : "pw"}};
    // Sent on a thread of their own: a program may hold back its input while a line waits for
    // room, until the backend answers.
    std::jthread sender([&] {
        try {
            for (std::size_t i = 0; i < lines; ++i) {
                if (id.empty()) {
                    app.send("update_password", args);
                } else {
                    app.send_raw(R"({"id":)" + id + R"(,"cmd":"update_password","args":)" +
                                 args.dump() + "}\n");
                }
            }
        } catch (const std::exception&) {
        }
    });
    // The status call's answer is one line of the channel already.
    auto answered = [&] { return app.channel_lines().size() - 1; };
    // Held until every line was answered or sent on, but never past the calls' own time limit
    // (15 s): the figures are of memory, not of calls that gave up.
    wait_for([&] { return gate.arrived() > 0 || answered() > 0; }, 120s);
    wait_for([&] { return answered() + gate.arrived() >= lines; }, 10s);
    f.sent = gate.arrived();
    gate.open();
    if (!wait_for([&] { return answered() >= lines; }, 120s)) {
        std::fprintf(stderr, "only %zu of %zu lines answered\n", answered(), lines);
    }
    sender.join();
    // The program gives free memory back a moment after a large release.
    std::this_thread::sleep_for(3s);
    f.peak = cq::test::peak_resident_mib(app.pid()).value_or(0);
    f.after = cq::test::resident_mib(app.pid()).value_or(0);
    const auto channel = app.channel_lines();
    for (std::size_t i = 1; i < channel.size(); ++i) {
        ++f.answers[reply_kind(Json::parse(channel[i]))];
    }
    app.finish();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    std::vector<std::size_t> counts;
    int rounds = 1;
    std::string id_kind;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--program") {
            programs.emplace_back(argv[i + 1]);
        } else if (flag == "--lines") {
            counts.push_back(std::stoul(argv[i + 1]));
        } else if (flag == "--id") {
            id_kind = argv[i + 1];
        } else if (flag == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // Empty: the headless program built beside this one.
    if (programs.empty()) {
        programs.emplace_back();
    }
    if (counts.empty()) {
        counts = {10, 40};
    }
    const std::string id = large_id(id_kind);
    for (int round = 1; round <= rounds; ++round) {
        for (std::size_t lines : counts) {
            for (const auto& program : programs) {
                auto f = run(program, lines, id);
                if (!f) {
                    return 1;
                }
                std::printf("round %d, %zu lines, %s, %s\n", round, lines,
                            id_kind == "array"  ? "3 MiB ids of empty arrays"
                            : id_kind == "text" ? "15 MiB text ids"
                                                : "15 MiB passwords",
                            program.empty() ? "the built program" : program.c_str());
                std::printf(
                    "  resident  %7.1f MiB before, %7.1f MiB peak (VmHWM), %7.1f MiB "
                    "after the answers (VmRSS)\n",
                    f->before, f->peak, f->after);
                std::printf("  sent on while the backend held its answers: %zu\n", f->sent);
                for (const auto& [kind, n] : f->answers) {
                    std::printf("  %3zu x %s\n", n, kind.c_str());
                }
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
