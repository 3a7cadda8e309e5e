#pragma once

#include "shell/app_context.hpp"
#include "shell/shell_types.hpp"
#include "state/app_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cq::shell {

class Tray;

// The running shell: the main window and its bridge, the child windows and the tray. Every
// member function runs on the main thread.
class ShellApp {
  public:
    // `state`, when there is one, counts what the page's calls hold with the core's other
    // commands.
    ShellApp(AppContext context, CommandInvoker invoke, NotFoundText not_found,
             std::shared_ptr<AppState> state = nullptr);
    ~ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    const AppContext& context() const { return context_; }
    WebKitWebView* main_view() const { return main_view_; }
    GtkWindow* main_window() const { return main_window_; }

    // Creates the window "main" from the context and loads its page.
    void create_main_window();
    // Shows the window "main" and gives it the focus; nothing when there is none. The request
    // comes from elsewhere (the tray, its menu); `activation_token` is the one its host gave.
    void show_main_window(std::string_view activation_token = {});
    // Builds the tray icon with its menu; false when the context has no default icon.
    bool create_tray();
    // Whether a tray shows the icon now.
    bool tray_shown();
    // Hands one event (payload as JSON text) to every page that has the bridge.
    void emit_to_pages(const std::string& event, const std::string& payload_json);

    // What "Salir" and the exit signals call; set by the run function.
    void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }
    void request_exit(int code);
    void on_tray_menu_event(std::string_view id);

    // A page's call (main thread, from the bridge) from the window labelled `caller`.
    void handle_page_call(std::string_view caller, const std::string& message, ShellReply reply);

  private:
    struct ChildWindow {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    bool page_is_local() const;
    GtkWindow* window_labelled(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    void run_shell_command(std::string_view caller, std::string_view key, const Json& args,
                           ShellReply reply);
    ShellResult emit_from_page(const Json& args, bool with_target);
    ShellResult create_child_window(const Json& args);

    AppContext context_;
    CommandInvoker invoke_;
    NotFoundText not_found_;
    std::shared_ptr<AppState> state_;
    std::function<void(int)> exit_handler_;
    GtkWindow* main_window_ = nullptr;
    WebKitWebView* main_view_ = nullptr;
    std::map<std::string, ChildWindow> children_;
    std::unique_ptr<Tray> tray_;
};

}  // namespace cq::shell
