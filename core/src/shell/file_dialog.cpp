/*
 * Turns page options into a GTK file chooser for opening or saving, and answers the page through a
 * ShellReply once the user responds. parse_file_dialog_options checks the JSON and builds
 * case-insensitive glob filters. open_file_dialog and save_file_dialog set up the dialog, then
 * run_chooser adds the filters, makes it modal and hands a heap DialogJob to the response handler.
 * From then on the handler owns the job and answers after destroying the dialog. Malformed options
 * are answered with an error at once, and no dialog is created.
 */
#include "shell/file_dialog.hpp"

#include <glib.h>

#include <memory>

namespace cq::shell {

// Each letter becomes a bracket pair of its two cases, and each glob metacharacter is bracketed so
// it matches literally; "a?" gives "*.[aA][?]". A lone "*" stays "*" and matches every name, while
// a '*' inside a longer extension is literal.
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") {
        return "*";
    }
    std::string p = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (g_ascii_isalpha(u)) {
            p += '[';
            p += static_cast<char>(g_ascii_tolower(u));
            p += static_cast<char>(g_ascii_toupper(u));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += c;
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

std::expected<FileDialogOptions, std::string> parse_file_dialog_options(const Json& options) {
    // A null options value means all defaults. A key of the wrong type, an empty extension, or a
    // filter without a name or extensions refuses the whole set with this one message.
    const std::unexpected<std::string> bad("opciones del diálogo no válidas");
    FileDialogOptions o;
    if (options.is_null()) {
        return o;
    }
    if (!options.is_object()) {
        return bad;
    }
    // A key that is present but null counts as absent and leaves the default.
    for (auto [key, field] : {std::pair{"multiple", &o.multiple}, {"directory", &o.directory}}) {
        if (options.contains(key) && !options[key].is_null()) {
            if (!options[key].is_boolean()) {
                return bad;
            }
            *field = options[key].get<bool>();
        }
    }
    if (options.contains("filters") && !options["filters"].is_null()) {
        const auto& filters = options["filters"];
        if (!filters.is_array()) {
            return bad;
        }
        for (const auto& f : filters) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                !f.contains("extensions") || !f["extensions"].is_array()) {
                return bad;
            }
            FileFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& ext : f["extensions"]) {
                if (!ext.is_string() || ext.get<std::string>().empty()) {
                    return bad;
                }
                filter.patterns.push_back(extension_pattern(ext.get<std::string>()));
            }
            o.filters.push_back(std::move(filter));
        }
    }
    for (auto [key, field] : {std::pair{"title", &o.title}, {"defaultPath", &o.default_path}}) {
        if (options.contains(key) && !options[key].is_null()) {
            if (!options[key].is_string()) {
                return bad;
            }
            *field = options[key].get<std::string>();
        }
    }
    return o;
}

namespace {

// Carries what the response handler needs after run_chooser has returned: whether to answer an
// array, and the reply itself.
struct DialogJob {
    bool multiple = false;
    ShellReply reply;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the job released in run_chooser. Handlers with this data are
    // disconnected first, so a later response signal cannot reach the freed job.
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    Json result(nullptr);
    // Any response other than accept, such as cancel or closing the window, answers null. With
    // multiple set, an accepted empty selection gives an empty array. Without it, the answer is
    // the first filename.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        if (job->multiple) {
            result = Json::array();
            for (GSList* l = files; l != nullptr; l = l->next) {
                result.push_back(static_cast<const char*>(l->data));
            }
        } else if (files != nullptr) {
            result = static_cast<const char*>(files->data);
        }
        g_slist_free_full(files, g_free);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    job->reply(std::move(result));
}

}  // namespace

namespace {

// Takes the chooser to its end: filters, then the reply once the user answers.
void run_chooser(GtkWidget* dialog, GtkWindow* parent, const FileDialogOptions& opts,
                 ShellReply reply) {
    // Joining the parent's window group limits the modal grab to that group.
    if (parent != nullptr) {
        gtk_window_group_add_window(gtk_window_get_group(parent), GTK_WINDOW(dialog));
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Only local files are offered, because the answer is built from filenames and not from URIs.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    for (const auto& f : opts.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) {
            gtk_file_filter_add_pattern(filter, p.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto job = std::make_unique<DialogJob>(DialogJob{opts.multiple, std::move(reply)});
    // Ownership of the job passes to on_response through the signal data.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job.release());
    gtk_widget_show(dialog);
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const Json& options, ShellReply reply) {
    auto opts = parse_file_dialog_options(options);
    if (!opts) {
        reply(std::unexpected(opts.error()));
        return;
    }
    const auto action =
        opts->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Any title option is ignored here; the directory flag picks both the folder action and the
    // fixed title.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        opts->directory ? "Seleccionar carpeta" : "Abrir", parent, action, "_Cancelar",
        GTK_RESPONSE_CANCEL, "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), opts->multiple);
    run_chooser(dialog, parent, *opts, std::move(reply));
}

void save_file_dialog(GtkWindow* parent, const Json& options, ShellReply reply) {
    auto opts = parse_file_dialog_options(options);
    if (!opts) {
        reply(std::unexpected(opts.error()));
        return;
    }
    // Multiple is forced off, so the reply is always a single path or null.
    opts->multiple = false;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        opts->title.empty() ? "Guardar" : opts->title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancelar", GTK_RESPONSE_CANCEL, "_Guardar", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!opts->default_path.empty()) {
        // Only a folder that is there is opened; the name is just text in the field.
        const auto slash = opts->default_path.rfind('/');
        const std::string folder =
            slash == std::string::npos ? "" : opts->default_path.substr(0, slash == 0 ? 1 : slash);
        const std::string name =
            slash == std::string::npos ? opts->default_path : opts->default_path.substr(slash + 1);
        if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        }
        if (!name.empty()) {
            gtk_file_chooser_set_current_name(chooser, name.c_str());
        }
    }
    run_chooser(dialog, parent, *opts, std::move(reply));
}

}  // namespace cq::shell
