// The shell over a stand-in dispatcher and a fixture page, driven by the window tests.
//
//   corvantiquell-probe [--fail-context]
//
// Stand-in commands: echo (answers its arguments from a worker), fail (rejects with `text`),
// emit (emits `event` with `payload` through the application handle), report (prints
// "[probe] <line>"), probe_config (the test's settings from the environment);
// every other name goes to the core's dispatcher. SIGUSR2 makes a worker emit
// "ping" to the page.

#include "app/dispatcher.hpp"
#include "runtime/logger.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_files.hpp"
#include "shell/run.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <boost/asio/post.hpp>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

int main(int argc, char** argv) {
    const bool fail_context = argc > 1 && std::strcmp(argv[1], "--fail-context") == 0;
    cq::Runtime runtime;
    auto state = std::make_shared<cq::AppState>(runtime, std::nullopt);
    cq::shell::ShellOptions options;
    options.state = state;
    auto dispatcher = std::make_shared<cq::Dispatcher>(state);
    options.invoke = [state, dispatcher](std::string_view name, const cq::Json& args,
                                         cq::shell::ShellReply reply, cq::HeldShare memory) {
        const std::string cmd(name);
        if (cmd != "echo" && cmd != "fail" && cmd != "emit" && cmd != "report" &&
            cmd != "probe_config") {
            return dispatcher->invoke(name, args, std::move(reply), std::move(memory));
        }
        boost::asio::post(state->executor, [state, cmd, args, reply = std::move(reply)]() mutable {
            if (cmd == "echo") {
                reply(args);
            } else if (cmd == "fail") {
                reply(std::unexpected(args.value("text", std::string("fallo"))));
            } else if (cmd == "emit") {
                auto handle = state->app_handle.get();
                auto r = handle->emit(args.value("event", std::string()), args["payload"]);
                reply(r ? cq::Json(nullptr) : cq::Json(r.error()));
            } else if (cmd == "report") {
                cq::log::out("[probe] " + args.value("line", std::string()));
                reply(cq::Json(nullptr));
            } else {
                const char* url = std::getenv("CQ_PROBE_CHILD_URL");
                reply(cq::Json{{"childUrl", url != nullptr ? url : ""},
                               {"dialog", std::getenv("CQ_PROBE_DIALOG") != nullptr}});
            }
        });
        return true;
    };
    options.not_found_text = &cq::command_not_found_text;
    options.exit_steps = [](std::shared_ptr<cq::AppState>) -> boost::asio::awaitable<void> {
        cq::log::out("[probe] exit steps ran");
        co_return;
    };
    options.page_files = &cq::shell::probe_page_files();
    auto ping = std::make_unique<std::function<void()>>([state] {
        boost::asio::post(state->executor, [state] {
            if (auto handle = state->app_handle.get()) {
                (void)handle->emit("ping", cq::Json{{"from", "worker"}});
            }
        });
    });
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer f) -> gboolean {
            (*static_cast<std::function<void()>*>(f))();
            return G_SOURCE_CONTINUE;
        },
        ping.release());
    if (fail_context) {
        options.build = [](const cq::shell::EmbeddedFiles&) -> cq::shell::AppContext {
            throw std::runtime_error("probe asked the context to fail");
        };
    }
    cq::shell::run_shell(std::move(options));
}
