// The GUI program: the core's start-up, then the shell on the main thread.

#include "app/exit_steps.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_files.hpp"
#include "shell/run.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

int main() {
    cq::Runtime runtime;  // lives until the process ends: run_shell never returns
    auto state =
        std::make_shared<cq::AppState>(runtime.executor(), runtime.blocking_pool(), std::nullopt);
    cq::shell::ShellOptions options;
    options.state = state;
    options.invoke = [](std::string_view, const cq::Json&, cq::shell::ShellReply) { return false; };
    options.not_found_text = [](std::string_view name) {
        return fmt::format("command {} not found", name);
    };
    options.exit_steps = &cq::run_exit_steps;
    options.page_files = &cq::shell::app_page_files();
    cq::shell::run_shell(std::move(options));
}
