/*
 * Starts and ends the GTK shell process. run_shell builds the application context on a separate
 * thread and sets up GTK. It then creates the ShellApp with its app scheme, main window,
 * application handle and tray, and runs the main loop. Exit requests from the tray's "quit" item,
 * SIGINT or SIGTERM go through ShellApp::request_exit to run_exit. run_exit waits for the exit
 * steps on the worker pool and quits the loop, and the process then ends with the stored code.
 */
#include "shell/run.hpp"

#include "runtime/logger.hpp"
#include "shell/gui_app_handle.hpp"
#include "shell/page_scheme.hpp"
#include "shell/rgba_pixbuf.hpp"
#include "shell/shell_app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <boost/asio/co_spawn.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace cq::shell {

namespace {

// std::_Exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Background tasks run until the very end; nothing is torn down behind them.
    std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view line) {
    log::err(line);
    end_process(101);
}

struct ExitState {
    ShellOptions* options = nullptr;
    bool exiting = false;
    int code = 0;
};

// The exit steps run on the worker pool; the main thread waits for them (its loop is blocked
// meanwhile, as intended).
void run_exit(ExitState& ex, int code) {
    // Repeated requests are ignored, so the exit steps run at most once and the first code is
    // kept.
    if (ex.exiting) {
        return;
    }
    ex.exiting = true;
    ex.code = code;
    if (ex.options->exit_steps && ex.options->state) {
        std::promise<void> done;
        auto finished = done.get_future();
        // done lives on this stack frame, which stays until finished.wait() returns after
        // set_value.
        boost::asio::co_spawn(
            ex.options->state->executor, ex.options->exit_steps(ex.options->state),
            [&done](std::exception_ptr e) {
                // A failed step is logged and still counts as done, so the exit goes on.
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& err) {
                        log::err(fmt::format("[shell] exit step failed: {}", err.what()));
                    } catch (...) {
                        log::err("[shell] exit step failed");
                    }
                }
                done.set_value();
            });
        // Blocks the main thread, so GTK events wait until the steps finish.
        finished.wait();
    }
    gtk_main_quit();
}

gboolean on_exit_signal(gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    app->request_exit(0);
    // The source stays installed, so later signals still reach request_exit, which ignores
    // repeats.
    return G_SOURCE_CONTINUE;
}

}  // namespace

void run_shell(ShellOptions options) {
    // Step 5: the fixed context, on its own thread with an 8 MiB stack.
    const EmbeddedFiles* files = options.page_files;
    // With no page files, an empty table is used, so build always receives a table.
    static const EmbeddedFiles kNoFiles{std::span<const EmbeddedFile>{}};
    if (files == nullptr) {
        files = &kNoFiles;
    }
    std::string what;
    // what receives the panic text if building fails; cannot_start means the thread itself could
    // not be created.
    auto context = run_context_thread([&] { return options.build(*files); }, &what);
    if (!context) {
        if (context.error() == ContextThreadError::cannot_start) {
            fatal("unable to create thread with 8MiB stack");
        }
        fatal(fmt::format(
            "[shell] the generated application context panicked while being created: {}", what));
    }

    // Step 6: the application, under the package's name (window class, desktop's app name).
    const auto& package = context->package;
    g_set_prgname(program_name(package).c_str());
    g_set_application_name(package.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal("[shell] error while building the application: no se pudo abrir la pantalla");
    }
    gdk_set_program_class(package.name.c_str());
    auto app = std::make_unique<ShellApp>(std::move(*context), std::move(options.invoke),
                                          std::move(options.not_found_text), options.state);
    // exit_state and options live on this frame, which never returns, so the handler's reference
    // stays valid until the process ends.
    ExitState exit_state{&options};
    app->set_exit_handler([&exit_state](int code) { run_exit(exit_state, code); });
    g_unix_signal_add(SIGINT, &on_exit_signal, app.get());
    g_unix_signal_add(SIGTERM, &on_exit_signal, app.get());
    if (app->context().default_icon) {
        GdkPixbuf* pb = pixbuf_from_rgba(*app->context().default_icon);
        gtk_window_set_default_icon(pb);
        g_object_unref(pb);
    }
    register_app_scheme(*app);
    app->create_main_window();

    // Step 7: the set-up hook, then the loop.
    if (options.state) {
        options.state->app_handle.set(std::make_shared<GuiAppHandle>(*app));
    }
    // create_tray fails only when the context has no default icon.
    if (!app->create_tray()) {
        fatal(
            "falta el icono de ventana por defecto: revisa el ajuste de iconos del paquete en "
            "la configuración de la aplicación");
    }
    gtk_main();
    // gtk_main returns after run_exit's gtk_main_quit, so exit_state.code holds the requested
    // code.
    end_process(exit_state.code);
}

}  // namespace cq::shell
