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
    // Save dialog only: its title and the suggested path (a name, or a folder and a name).
    std::string title;
    std::string default_path;
};

// Reads {multiple, directory, filters: [{name, extensions}], title, defaultPath} from the page.
std::expected<FileDialogOptions, std::string> parse_file_dialog_options(const Json& options);

// A case-insensitive GTK pattern for one extension ("mp4" -> "*.[mM][pP]4").
std::string extension_pattern(std::string_view extension);

// Opens the file chooser over `parent`; answers the path, an array of paths (`multiple`), or
// null when the user cancels.
void open_file_dialog(GtkWindow* parent, const Json& options, ShellReply reply);

// Opens the save chooser over `parent` (asking before it overwrites a file); answers the chosen
// path, or null when the user cancels. Nothing is written.
void save_file_dialog(GtkWindow* parent, const Json& options, ShellReply reply);

}  // namespace cq::shell
