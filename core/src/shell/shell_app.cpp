/*
 * Runs the program's GTK windows and routes page calls from the bridge. create_main_window builds
 * the main web view with the bridge script and message handler and keeps it on app-origin URIs.
 * on_script_message turns each message into a handle_page_call, which reads the call. It sends
 * "plugin:" commands through the grant check to run_shell_command, and other commands from the
 * local main page to the invoker. run_shell_command splits the key into facility and command and
 * answers from the app, path, window, event and dialog sets, or creates a child window. Child
 * windows are plain web views kept by label and only hidden when closed.
 */
#include "shell/shell_app.hpp"

#include "shell/app_commands.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/child_window_options.hpp"
#include "shell/event_args.hpp"
#include "shell/file_dialog.hpp"
#include "shell/grant.hpp"
#include "shell/message_dialog.hpp"
#include "shell/page_reply.hpp"
#include "shell/path_commands.hpp"
#include "shell/tray.hpp"
#include "shell/window_commands.hpp"
#include "shell/window_present.hpp"

#include <fmt/format.h>

namespace cq::shell {

namespace {

// Returning TRUE stops the default handler, so the window is kept rather than destroyed and can be
// shown again later.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
    // Closing a window of the program only hides it.
    gtk_widget_hide(window);
    return TRUE;
}

// The main window hides only while a tray can bring it back; without one it is minimised, so
// the task bar or the window list still reaches it.
gboolean main_window_on_close(GtkWidget* window, GdkEvent* event, gpointer self) {
    if (static_cast<ShellApp*>(self)->tray_shown()) {
        return hide_on_close(window, event, nullptr);
    }
    // TRUE here too keeps the window from being destroyed.
    gtk_window_iconify(GTK_WINDOW(window));
    return TRUE;
}

bool is_app_uri(const char* uri) {
    // A plain prefix test against kAppOrigin; a null URI, as on a view that has not loaded yet,
    // counts as not local.
    return uri != nullptr && g_str_has_prefix(uri, kAppOrigin);
}

// The main view never leaves the app's origin: links, dropped files and scripts that try to
// navigate elsewhere are ignored, and no new windows are opened from it.
gboolean keep_main_view_local(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_app_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves other decision types and app-origin navigations to WebKit's default handling.
    return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
    auto* app = static_cast<ShellApp*>(self);
    // The reply is wrapped first, so even a message that is not valid gets an answer.
    auto page_reply = make_page_reply(jsc_value_get_context(value), reply);
    if (!jsc_value_is_string(value)) {
        page_reply(std::unexpected(std::string("mensaje del puente no válido")));
        return TRUE;
    }
    // g_autofree frees the copy when the function returns; handle_page_call receives it as a
    // std::string.
    g_autofree char* text = jsc_value_to_string(value);
    // Only the main view has the handler.
    app->handle_page_call(kMainLabel, text, std::move(page_reply));
    // TRUE tells WebKit that the handler has taken the reply, which is answered now or later.
    return TRUE;
}

}  // namespace

ShellApp::ShellApp(AppContext context, CommandInvoker invoke, NotFoundText not_found,
                   std::shared_ptr<AppState> state)
    : context_(std::move(context)),
      invoke_(std::move(invoke)),
      not_found_(std::move(not_found)),
      state_(std::move(state)) {}

ShellApp::~ShellApp() = default;

void ShellApp::create_main_window() {
    // Without a config for the main label, no view or window is built.
    const WindowConfig* cfg = context_.window(kMainLabel);
    if (cfg == nullptr) {
        return;
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The page scripts come first and the seal script last, joined into one user script injected
    // at document start.
    if (context_.script_bridge) {
        std::string source;
        for (const auto& s : context_.page_scripts) {
            source += s;
        }
        source += seal_script();
        // Only the top frame of the app's own pages gets the bridge.
        const char* allow[] = {"corvantiquell://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        // The signal detail below is written out as "cqShell", so it must match kBridgeHandler or
        // no message reaches on_script_message.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                               nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::cqShell",
                         G_CALLBACK(on_script_message), this);
    }
    main_view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    // The view now holds the content manager, so the local reference is dropped.
    g_object_unref(ucm);
    g_signal_connect(main_view_, "decide-policy", G_CALLBACK(keep_main_view_local), nullptr);

    main_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // A group of its own: a modal dialog over the main window then blocks only that window,
    // not the child windows.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, main_window_);
    // The window holds the group, so this reference is released.
    g_object_unref(group);
    gtk_window_set_title(main_window_, cfg->title.c_str());
    gtk_window_set_default_size(main_window_, cfg->width, cfg->height);
    gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(main_view_));
    g_signal_connect(main_window_, "delete-event", G_CALLBACK(main_window_on_close), this);
    // The address is kAppOrigin plus the configured page, so it passes keep_main_view_local.
    webkit_web_view_load_uri(main_view_, (std::string(kAppOrigin) + cfg->page).c_str());
    gtk_widget_show_all(GTK_WIDGET(main_window_));
    gtk_window_present(main_window_);
}

void ShellApp::show_main_window(std::string_view activation_token) {
    if (main_window_ == nullptr) {
        return;
    }
    present_with_focus(main_window_, activation_token);
}

bool ShellApp::tray_shown() {
    // False before create_tray runs or while the tray is not shown.
    return tray_ && tray_->shown();
}

bool ShellApp::create_tray() {
    // No icon means no tray; run_shell treats that as fatal.
    if (!context_.default_icon) {
        return false;
    }
    // The callbacks capture this, so the tray must not outlive the ShellApp that owns it.
    tray_ = std::make_unique<Tray>(
        *context_.default_icon, [this](std::string_view id) { on_tray_menu_event(id); },
        [this](std::string_view token) { show_main_window(token); },
        [this] {
            // The window hidden to the tray that went would be out of reach.
            if (main_window_ != nullptr) {
                show_minimised(main_window_);
            }
        });
    return true;
}

void ShellApp::on_tray_menu_event(std::string_view id) {
    // Other menu ids are ignored.
    if (id == "open") {
        show_main_window();
    } else if (id == "quit") {
        request_exit(0);
    }
}

void ShellApp::request_exit(int code) {
    if (exit_handler_) {
        exit_handler_(code);
    }
}

bool ShellApp::page_is_local() const {
    // Checked on each call against the view's current URI; only app-origin addresses count.
    return main_view_ != nullptr && is_app_uri(webkit_web_view_get_uri(main_view_));
}

void ShellApp::emit_to_pages(const std::string& event, const std::string& payload_json) {
    // Only the main view has the bridge; other windows have nothing to hand events to.
    if (!page_is_local()) {
        return;
    }
    // The event name and payload go as a dictionary of two strings that serves as the delivery
    // function's arguments; the payload stays JSON text.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload_json.c_str()));
    const auto body = deliver_event_body();
    // No world name, source URI, cancellable or callback, so nothing reports back on how the
    // delivery went.
    webkit_web_view_call_async_javascript_function(
        main_view_, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkWindow* ShellApp::window_labelled(std::string_view label) const {
    // The main label maps to the main window, which may be null; other labels are looked up in
    // children_, hidden windows included.
    if (label == kMainLabel) {
        return main_window_;
    }
    const auto it = children_.find(std::string(label));
    return it != children_.end() ? GTK_WINDOW(it->second.window) : nullptr;
}

std::vector<std::string> ShellApp::window_labels() const {
    // The main label comes first, then the children in children_'s iteration order.
    std::vector<std::string> labels;
    if (main_window_ != nullptr) {
        labels.emplace_back(kMainLabel);
    }
    for (const auto& [label, child] : children_) {
        labels.push_back(label);
    }
    return labels;
}

void ShellApp::handle_page_call(std::string_view caller, const std::string& message,
                                ShellReply reply) {
    // Child windows show pages from elsewhere, never one of ours.
    const bool local_page = caller == kMainLabel && page_is_local();
    // The state's command memory is passed to the reader only when there is state.
    auto call = state_ ? read_bridge_message(message, state_->command_memory)
                       : read_bridge_message(message);
    if (!call) {
        reply(std::unexpected(std::move(call.error())));
        return;
    }
    const std::string& cmd = call->cmd;
    // Shell commands may come from any caller the grant admits, including a page that is not
    // local; the grant decides per command and caller.
    if (cmd.starts_with("plugin:")) {
        if (!grant_admits(context_.grant, cmd, caller, local_page)) {
            reply(std::unexpected(grant_refusal_text(cmd, caller)));
            return;
        }
        run_shell_command(caller, cmd, call->args, std::move(reply));
        return;
    }
    // Other commands reach the invoker only from the app's own page in the main view.
    if (!local_page) {
        reply(std::unexpected(std::string("llamada rechazada: la página no es del programa")));
        return;
    }
    // The dispatcher takes the reply only when it knows the command.
    auto shared = std::make_shared<ShellReply>(std::move(reply));
    // Sharing lets both the callback given to the invoker and the not-found branch below reach the
    // same reply.
    const bool known = invoke_ && invoke_(
                                      cmd, std::move(call->args),
                                      [shared](ShellResult r) mutable { (*shared)(std::move(r)); },
                                      std::move(call->memory));
    // A missing invoker also counts as unknown; not_found_, when set, writes the text.
    if (!known) {
        (*shared)(std::unexpected(not_found_ ? not_found_(cmd)
                                             : fmt::format("command {} not found", cmd)));
    }
}

void ShellApp::run_shell_command(std::string_view caller, std::string_view key, const Json& args,
                                 ShellReply reply) {
    // "plugin:" + facility + "|" + command
    const auto bar = key.find('|');
    // substr(7) skips "plugin:", so "plugin:path|join" gives facility "path" and command "join".
    // Without '|', both are empty and the call ends in the error below.
    const auto facility = key.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
    const auto command = bar == std::string_view::npos ? key.substr(0, 0) : key.substr(bar + 1);
    // An unknown label gives null; window commands then fall through to the error, and dialogs get
    // no parent.
    GtkWindow* window = window_labelled(caller);
    // Only the file dialogs read options; a missing key gives an empty object.
    const Json options = args.contains("options") ? args["options"] : Json::object();
    if (facility == "app") {
        if (auto body = find_app_command(command)) {
            // Each branch returns as soon as it has answered; an unknown command in a known set
            // falls through to the error below.
            return reply(body(context_));
        }
    } else if (facility == "path") {
        if (auto body = find_path_command(command)) {
            return reply(body(context_, args));
        }
    } else if (facility == "window" && window != nullptr) {
        if (auto body = find_window_command(command)) {
            return reply(body(WindowCall{window, window_labels(), args}));
        }
    } else if (facility == "event") {
        // Listeners live in the page; the shell hands every event to it.
        if (command == "listen" || command == "unlisten") {
            return reply(Json(nullptr));
        }
        if (command == "emit" || command == "emit_to") {
            // emit_to also reads a target label from args.
            return reply(emit_from_page(args, command == "emit_to"));
        }
    } else if (facility == "dialog") {
        if (command == "open") {
            return open_file_dialog(window, options, std::move(reply));
        }
        if (command == "save") {
            return save_file_dialog(window, options, std::move(reply));
        }
        if (command == "message") {
            return show_message_dialog(window, args, std::move(reply));
        }
    } else if (key == "plugin:webview|create_webview_window") {
        return reply(create_child_window(args));
    }
    // Granted but without a body: the menu, tray, image, resources and web-view sets.
    reply(std::unexpected(fmt::format("comando del shell no disponible: {}", key)));
}

ShellResult ShellApp::emit_from_page(const Json& args, bool with_target) {
    // parse_page_event reads the event name, payload and, with with_target set, a target from
    // args.
    auto event = parse_page_event(args, with_target);
    if (!event) {
        return std::unexpected(event.error());
    }
    // Only the main page has the bridge; an event for another window reaches no one.
    if (!event->target || *event->target == kMainLabel) {
        emit_to_pages(event->event, event->payload_json);
    }
    // Answers null whether or not the event reached a page.
    return Json(nullptr);
}

ShellResult ShellApp::create_child_window(const Json& args) {
    auto opts = parse_child_window_args(args);
    if (!opts) {
        return std::unexpected(opts.error());
    }
    // A label already present reuses its window and view; only a new label builds them.
    auto it = children_.find(opts->label);
    if (it == children_.end()) {
        ChildWindow child;
        // A plain view: no bridge script and no message handler.
        child.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        child.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(child.window), GTK_WIDGET(child.view));
        // Closing only hides the window, so the entry in children_ stays valid and the label can
        // be used again.
        g_signal_connect(child.window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
        // The ChildWindow copied into the map holds only the widget pointers.
        it = children_.emplace(opts->label, child).first;
    }
    // A hidden window asked for again is shown again with the new address, title and size.
    auto& child = it->second;
    gtk_window_set_title(GTK_WINDOW(child.window), opts->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(child.window), opts->width, opts->height);
    // set_default_size alone does not change a window that is already shown, so resize applies the
    // new size as well.
    gtk_window_resize(GTK_WINDOW(child.window), opts->width, opts->height);
    // Each call reloads the address, even when it has not changed.
    webkit_web_view_load_uri(child.view, opts->url.c_str());
    gtk_widget_show_all(child.window);
    gtk_window_present(GTK_WINDOW(child.window));
    return Json(nullptr);
}

}  // namespace cq::shell
