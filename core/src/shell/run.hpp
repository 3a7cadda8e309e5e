#pragma once

#include "shell/app_context.hpp"
#include "shell/shell_types.hpp"
#include "state/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace cq::shell {

struct ShellOptions {
    std::shared_ptr<AppState> state;
    CommandInvoker invoke;
    NotFoundText not_found_text;
    // Run to completion on the worker pool while the main thread waits, when exit is asked.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>)> exit_steps;
    const EmbeddedFiles* page_files = nullptr;
    std::function<AppContext(const EmbeddedFiles&)> build = &build_context;
};

// Builds the context on its own 8 MiB thread, builds the application (main window, bridge,
// app scheme), runs the set-up hook (application handle, tray) and the GTK main loop until the
// exit request ("Salir", SIGINT or SIGTERM). Ends the process: 0 after the exit steps, 101 on
// a fatal set-up problem.
[[noreturn]] void run_shell(ShellOptions options);

}  // namespace cq::shell
