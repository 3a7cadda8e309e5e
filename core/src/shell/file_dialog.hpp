#pragma once

#include "json/json.hpp"
#include "shell/shell_types.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <string>
#include <vector>

namespace cq::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // GTK glob patterns, letters in both cases
};

struct FileDialogOptions {
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
};

// Reads {multiple, directory, filters: [{name, extensions}]} from the page.
std::expected<FileDialogOptions, std::string> parse_file_dialog_options(const Json& options);

// A case-insensitive GTK pattern for one extension ("mp4" -> "*.[mM][pP]4").
std::string extension_pattern(std::string_view extension);

// Opens the file chooser over `parent`; answers the path, an array of paths (`multiple`), or
// null when the user cancels.
void open_file_dialog(GtkWindow* parent, const Json& options, ShellReply reply);

}  // namespace cq::shell
