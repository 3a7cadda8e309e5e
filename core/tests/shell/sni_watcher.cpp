/*
 * Runs the fake StatusNotifier watcher as a child process with the bus's environment and reads
 * everything from its standard output lines. The constructor blocks until the child prints its
 * ready line. Every later query rescans the whole output so far: lines with the item or refused
 * prefix are counted, and any other "[watcher] " line except the ready line is taken as the answer
 * to a command.
 */
#include "shell/sni_watcher.hpp"

#include <stdexcept>

namespace cq::test {

namespace {

constexpr const char* kPrefix = "[watcher] ";
constexpr const char* kItemPrefix = "[watcher] item ";
constexpr const char* kRefusedPrefix = "[watcher] refused ";

// Only with_host leaves the script without a flag; each other mode adds exactly one flag.
std::vector<std::string> watcher_command(SniWatcher::Mode mode) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  CQ_SOURCE_DIR "/tests/shell/fake_sni_watcher.py"};
    switch (mode) {
        case SniWatcher::Mode::with_host:
            break;
        case SniWatcher::Mode::refuse:
            argv.emplace_back("--refuse");
            break;
        case SniWatcher::Mode::without_host:
            argv.emplace_back("--no-host");
            break;
        case SniWatcher::Mode::host_only:
            argv.emplace_back("--host-only");
            break;
    }
    return argv;
}

}  // namespace

// A watcher that never prints exactly "[watcher] ready" fails the constructor, so no object exists
// for a watcher that did not come up.
SniWatcher::SniWatcher(const SessionBus& bus, Mode mode) : proc_(watcher_command(mode), bus.env()) {
    if (!proc_.wait_line([](const std::string& l) { return l == "[watcher] ready"; })) {
        throw std::runtime_error("the StatusNotifier watcher did not start");
    }
}

// Counts grow as output arrives, since each call scans from the first line.
int SniWatcher::count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : proc_.out_lines()) {
        n += l.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

int SniWatcher::items() {
    return count(kItemPrefix);
}

int SniWatcher::refusals() {
    return count(kRefusedPrefix);
}

bool SniWatcher::wait_items(int n, std::chrono::milliseconds limit) {
    return wait_until([&] { return items() >= n; }, limit);
}

// The answer returned is the first one that appears after the command is written. An answer still
// missing from an earlier command would be taken for this one.
std::optional<std::string> SniWatcher::ask(const std::string& command) {
    // Every command answers with exactly one line; registrations may be reported in between.
    auto answers = [&] {
        std::vector<std::string> found;
        for (const auto& l : proc_.out_lines()) {
            if (l.starts_with(kPrefix) && !l.starts_with(kItemPrefix) &&
                !l.starts_with(kRefusedPrefix) && l != "[watcher] ready") {
                found.push_back(l.substr(std::string(kPrefix).size()));
            }
        }
        return found;
    };
    // For example, with 2 answers already printed, the command's answer becomes answer index 2
    // once a third appears.
    const size_t before = answers().size();
    proc_.write_line(command);
    std::vector<std::string> now;
    if (!wait_until([&] { return (now = answers()).size() > before; })) {
        return std::nullopt;
    }
    return now[before];
}

}  // namespace cq::test
