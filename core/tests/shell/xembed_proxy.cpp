/*
 * Runs the fake-xembed-proxy program as a Child on the test's X server and session bus, and
 * follows its progress through its stdout lines. The constructor waits for "[proxy] ready", and
 * the waits count lines that start with a docked or undocked prefix.
 */
#include "shell/xembed_proxy.hpp"

#include <stdexcept>

namespace cq::test {

namespace {

// merge keeps keys that env already has, so the X entries win over bus entries of the same name.
std::map<std::string, std::string> proxy_env(const XServer& x, const SessionBus& bus) {
    auto env = x.env();
    env.merge(bus.env());
    return env;
}

}  // namespace

XembedProxy::XembedProxy(const XServer& x, const SessionBus& bus)
    : proc_({CQ_BIN_DIR "/fake-xembed-proxy"}, proxy_env(x, bus)) {
    if (!proc_.wait_line([](const std::string& l) { return l == "[proxy] ready"; })) {
        throw std::runtime_error("the XEmbed proxy did not start");
    }
}

bool XembedProxy::wait_count(const std::string& prefix, int n, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            // All output lines are counted again on each poll, so `n` is a total over the proxy's
            // life, not a count since the call.
            int seen = 0;
            for (const auto& l : proc_.out_lines()) {
                seen += l.starts_with(prefix) ? 1 : 0;
            }
            return seen >= n;
        },
        limit);
}

bool XembedProxy::wait_docked(int n, std::chrono::milliseconds limit) {
    return wait_count("[proxy] docked ", n, limit);
}

bool XembedProxy::wait_undocked(int n, std::chrono::milliseconds limit) {
    return wait_count("[proxy] undocked ", n, limit);
}

std::string XembedProxy::said() {
    std::string text;
    for (const auto& l : proc_.out_lines()) {
        text += "\n  " + l;
    }
    for (const auto& l : proc_.err_lines()) {
        text += "\n  " + l;
    }
    return text;
}

}  // namespace cq::test
