#pragma once

#include "json/json.hpp"
#include "shell/shell_types.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <string>

namespace cq::shell {

struct MessageDialogOptions {
    std::string message;
    std::string title;
    GtkMessageType type = GTK_MESSAGE_INFO;
};

// Reads {message, title, kind: "info" | "warning" | "error"} from the page.
std::expected<MessageDialogOptions, std::string> parse_message_dialog_args(const Json& args);

// Shows the message over `parent` with one "Aceptar" button; answers true when the user
// accepted it and false when the dialog was closed otherwise.
void show_message_dialog(GtkWindow* parent, const Json& args, ShellReply reply);

}  // namespace cq::shell
