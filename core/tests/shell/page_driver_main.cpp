// The GUI program with a driver added to its page, for the page's window tests (test tooling,
// never shipped).
//
//   corvantiquell-page-driver
//
// Same core, dispatcher and embedded page as the GUI program. A script placed beside the
// bridge clicks through the page and reports what it shows. Two extra commands serve it:
// driver_report prints "[driver] <line>", driver_wait answers once the process has received
// SIGUSR2 (one answer per signal, in order). Every answer of the dispatcher is printed as
// "[driver] answer <name> <args> ok <json>" or "... err <text>" before the page sees it.

#include "app/dispatcher.hpp"
#include "app/exit_steps.hpp"
#include "app/startup.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_files.hpp"
#include "shell/run.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Steps: the session panel with its status line, then what the shell's own commands answer;
// after a first go-ahead, every tab in turn and "Actualizar a Pro"; after a second,
// "Actualizar a Pro" again.
constexpr const char* kDriverScript = R"JS((() => {
  "use strict";
  const shell = window.cqShell;
  const call = (cmd, args = {}) => shell.invoke(cmd, args);
  const report = (what, value) => call("driver_report", { line: `${what} ${JSON.stringify(value)}` });
  const $ = (id) => document.getElementById(id);
  const shown = (el) =>
    !!el && !el.classList.contains("is-hidden") && !el.classList.contains("view-hidden");
  const text = (id) => $(id)?.textContent ?? null;
  const currentView = () =>
    [...document.querySelectorAll(".view")].find((v) => !v.classList.contains("view-hidden"))?.id ??
    null;
  const until = async (what, pred, limit = 30000) => {
    const end = Date.now() + limit;
    while (!pred()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };

  const outcome = (p) => p.then((value) => ({ ok: value }), (e) => ({ err: String(e) }));

  // The shell's own commands, each as {ok: value} or {err: text}; an event sent by the page
  // comes back to its listener.
  async function shellAnswers() {
    const answers = {};
    for (const [key, args] of [
      ["plugin:app|name", {}], ["plugin:app|version", {}], ["plugin:app|identifier", {}],
      ["plugin:window|title", {}], ["plugin:window|inner_size", {}],
      ["plugin:window|is_visible", {}], ["plugin:window|get_all_windows", {}],
      ["plugin:path|join", { paths: ["a", "../b"] }],
      ["plugin:window|set_size", { value: { width: 300, height: 200 } }],
      ["plugin:window|set_title", { value: "otro" }],
      ["plugin:menu|new", {}],
    ]) {
      answers[key] = await outcome(call(key, args));
    }
    let delivered;
    const got = new Promise((resolve) => (delivered = resolve));
    const unlisten = await shell.listen("driver-echo", (e) => delivered(e.payload));
    answers["plugin:event|emit"] =
      await outcome(call("plugin:event|emit", { event: "driver-echo", payload: { n: 1 } }));
    answers.echo = await got;
    unlisten();
    return answers;
  }

  async function run() {
    await until("the session panel", () => shown($("app-view")) && text("capture-connected") !== "");
    const problem = $("capture-problem");
    await report("start", {
      view: currentView(),
      nav: shown($("view-nav")),
      tab: document.querySelector('.nav-tab[aria-current="page"]')?.dataset.view ?? null,
      connected: text("capture-connected"),
      problem: problem.classList.contains("is-visible") ? problem.textContent : null,
      dot: $("capture-dot").className,
    });
    await report("shell", await shellAnswers());
    await call("driver_wait");

    for (const [view, prefix, data, value] of [
      ["history-view", "history", "history-list", () => $("history-list").children.length],
      ["dashboard-view", "dashboard", "dashboard-data", () => text("dashboard-total")],
      ["profile-view", "profile", "profile-data", () => text("profile-email")],
      ["pricing-view", "pricing", "pricing-plans",
        () => $("pricing-plans").querySelectorAll(".pricing-plan").length],
    ]) {
      document.querySelector(`.nav-tab[data-view="${view}"]`).click();
      await until(view, () => currentView() === view && !shown($(`${prefix}-loading`)));
      await report("tab", {
        view,
        error: shown($(`${prefix}-error`)) ? text(`${prefix}-error-text`) : null,
        data: shown($(data)),
        value: value(),
      });
    }

    for (const step of [1, 2]) {
      if (step === 2) await call("driver_wait");
      const button = $("start-checkout");
      button.click();
      await until("the checkout answer", () => !button.disabled);
      await report("checkout", { step, status: text("checkout-status") });
    }
    await report("done", null);
  }

  window.addEventListener("load", () => {
    run().catch((e) => report("failed", String(e?.message ?? e)));
  });
})();
)JS";

// Go-aheads given by SIGUSR2, handed to driver_wait calls in order.
struct GoAheads {
    std::mutex mu;
    int available = 0;
    std::deque<cq::shell::ShellReply> waiting;

    void wait(cq::shell::ShellReply reply) {
        std::unique_lock lock(mu);
        if (available == 0) {
            waiting.push_back(std::move(reply));
            return;
        }
        --available;
        lock.unlock();
        reply(cq::Json(nullptr));
    }
    void give() {
        std::unique_lock lock(mu);
        if (waiting.empty()) {
            ++available;
            return;
        }
        auto reply = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        reply(cq::Json(nullptr));
    }
};

// A report line the test reads back whole, so it goes out as it is: a log line would escape its
// JSON's backslashes and cut it after a few KiB.
void report(const std::string& text) {
    const std::string line = text + "\n";
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main() {
    cq::Runtime runtime;
    auto state = cq::start_core(runtime);
    auto dispatcher = std::make_shared<cq::Dispatcher>(state);
    auto go = std::make_shared<GoAheads>();

    cq::shell::ShellOptions options;
    options.state = state;
    options.invoke = [dispatcher, go](std::string_view name, const cq::Json& args,
                                      cq::shell::ShellReply reply, cq::HeldShare memory) {
        if (name == "driver_report") {
            report("[driver] " + args.value("line", std::string()));
            reply(cq::Json(nullptr));
            return true;
        }
        if (name == "driver_wait") {
            go->wait(std::move(reply));
            return true;
        }
        return dispatcher->invoke(
            name, args,
            [cmd = std::string(name), args_text = args.dump(),
             reply = std::move(reply)](cq::CommandResult r) mutable {
                report(fmt::format("[driver] answer {} {} {}", cmd, args_text,
                                   r ? "ok " + r->dump() : "err " + r.error()));
                reply(std::move(r));
            },
            std::move(memory));
    };
    options.not_found_text = &cq::command_not_found_text;
    options.exit_steps = &cq::run_exit_steps;
    options.page_files = &cq::shell::app_page_files();
    options.build = [](const cq::shell::EmbeddedFiles& files) {
        auto context = cq::shell::build_context(files);
        context.page_scripts.emplace_back(kDriverScript);
        return context;
    };
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer data) -> gboolean {
            static_cast<GoAheads*>(data)->give();
            return G_SOURCE_CONTINUE;
        },
        go.get());
    cq::shell::run_shell(std::move(options));
}
