// The GUI program: the core's start-up, then the shell on the main thread.

#include "app/dispatcher.hpp"
#include "app/exit_steps.hpp"
#include "app/startup.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_files.hpp"
#include "shell/run.hpp"

#include <memory>

int main() {
    cq::Runtime runtime;  // lives until the process ends: run_shell never returns
    auto state = cq::start_core(runtime);
    auto dispatcher = std::make_shared<cq::Dispatcher>(state);

    cq::shell::ShellOptions options;
    options.state = state;
    options.invoke = [dispatcher](std::string_view name, cq::Json args, cq::shell::ShellReply reply,
                                  cq::HeldShare memory) {
        return dispatcher->invoke(name, std::move(args), std::move(reply), std::move(memory));
    };
    options.not_found_text = &cq::command_not_found_text;
    options.exit_steps = &cq::run_exit_steps;
    options.page_files = &cq::shell::app_page_files();
    cq::shell::run_shell(std::move(options));
}
