/*
 * Shows a modal GTK message box for a page and answers once it closes. parse_message_dialog_args
 * requires a string message, takes an optional title, and maps kind "info", "warning" or "error"
 * to a GTK message type. show_message_dialog builds the dialog with a single accept button and
 * passes ownership of the reply to the response handler.
 */
#include "shell/message_dialog.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace cq::shell {

std::expected<MessageDialogOptions, std::string> parse_message_dialog_args(const Json& args) {
    const std::unexpected<std::string> bad("opciones del mensaje no válidas");
    MessageDialogOptions o;
    if (!args.contains("message") || !args["message"].is_string()) {
        return bad;
    }
    o.message = args["message"].get<std::string>();
    if (args.contains("title") && !args["title"].is_null()) {
        if (!args["title"].is_string()) {
            return bad;
        }
        o.title = args["title"].get<std::string>();
    }
    if (args.contains("kind") && !args["kind"].is_null()) {
        // A kind outside these three, or one that is not a string, matches nothing and refuses the
        // whole request. A null or absent kind leaves o.type unchanged.
        const std::pair<const char*, GtkMessageType> kinds[] = {{"info", GTK_MESSAGE_INFO},
                                                                {"warning", GTK_MESSAGE_WARNING},
                                                                {"error", GTK_MESSAGE_ERROR}};
        const auto it = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) {
            return args["kind"].is_string() && args["kind"].get<std::string>() == k.first;
        });
        if (it == std::end(kinds)) {
            return bad;
        }
        o.type = it->second;
    }
    return o;
}

namespace {

// Frees the reply released in show_message_dialog, disconnecting first so that a later response
// cannot reach it. The answer is true only for the accept button, so closing the dialog any other
// way, such as with Escape, answers false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ShellReply> reply(static_cast<ShellReply*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*reply)(Json(response == GTK_RESPONSE_OK));
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const Json& args, ShellReply reply) {
    auto opts = parse_message_dialog_args(args);
    if (!opts) {
        reply(std::unexpected(opts.error()));
        return;
    }
    // The text is never read as markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, opts->type,
                                               GTK_BUTTONS_NONE, "%s", opts->message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
    if (!opts->title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dialog), opts->title.c_str());
    }
    if (parent != nullptr) {
        gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    }
    auto owned = std::make_unique<ShellReply>(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), owned.release());
    gtk_widget_show(dialog);
}

}  // namespace cq::shell
