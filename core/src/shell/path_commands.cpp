/*
 * Implements the page's path commands as text operations on slash-separated paths. Each command
 * reads its arguments through text_arg or paths_arg and returns an error text when they are
 * missing or of the wrong type; most results pass through normalize_path. kPathCommands maps
 * command names to their functions, and find_path_command looks one up by exact name. Only resolve
 * reads the working folder and resolve_directory reads base folders; the other commands work on
 * the given text alone.
 */
#include "shell/path_commands.hpp"

#include "platform/known_folders.hpp"
#include "platform/resource_dir.hpp"
#include "state/folders.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace cq::shell {

namespace {

namespace fs = std::filesystem;

// Splits on '/' and drops empty parts, so "/a//b/" gives {"a","b"}. The loop runs while start <=
// size, so the piece after the last slash is still taken; start then moves past the end. The views
// point into path, which must outlive them.
std::vector<std::string_view> split_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// A missing key or any value that is not a JSON string gives the error naming the key.
std::expected<std::string, std::string> text_arg(const Json& args, const char* key) {
    if (!args.contains(key) || !args[key].is_string()) {
        return std::unexpected(fmt::format("falta el texto \"{}\" de la ruta", key));
    }
    return args[key].get<std::string>();
}

std::expected<std::vector<std::string>, std::string> paths_arg(const Json& args) {
    // The same error covers a missing list and a non-text entry; one bad entry rejects the whole
    // list.
    const std::unexpected<std::string> bad("\"paths\" debe ser una lista de textos");
    if (!args.contains("paths") || !args["paths"].is_array()) {
        return bad;
    }
    std::vector<std::string> out;
    for (const auto& p : args["paths"]) {
        if (!p.is_string()) {
            return bad;
        }
        out.push_back(p.get<std::string>());
    }
    return out;
}

// The last part of a normalised path; none for "/", "." or a path ending in "..".
std::optional<std::string> file_name(std::string_view path) {
    // For example, "a/b/.." normalises to "a" and gives "a", while "../.." stays "../.." and gives
    // none.
    const std::string n = normalize_path(path);
    const auto slash = n.rfind('/');
    std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

// Empty entries are skipped so they add no extra slash. An absolute entry does not restart the
// path: ["a","/b"] becomes "a//b" and normalises to "a/b". An empty list gives ".".
ShellResult join(const AppContext&, const Json& args) {
    auto paths = paths_arg(args);
    if (!paths) {
        return std::unexpected(paths.error());
    }
    std::string joined;
    for (const auto& p : *paths) {
        if (p.empty()) {
            continue;
        }
        if (!joined.empty()) {
            joined += '/';
        }
        joined += p;
    }
    return normalize_path(joined);
}

ShellResult resolve(const AppContext&, const Json& args) {
    auto paths = paths_arg(args);
    if (!paths) {
        return std::unexpected(paths.error());
    }
    // From the right, up to the first absolute path; the working folder goes in front otherwise.
    std::string out;
    // For example, ["x","/a","b"] takes "b", then "/a/b", which starts with '/'. The result is
    // "/a/b", without "x" and without the working folder.
    for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
        if (it->empty()) {
            continue;
        }
        out = out.empty() ? *it : *it + "/" + out;
        if (it->front() == '/') {
            return normalize_path(out);
        }
    }
    // No entry was absolute, including the case of an empty list, so the working folder goes in
    // front; an empty out leaves a trailing slash that normalize_path drops.
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) {
        return std::unexpected(
            fmt::format("no se pudo leer la carpeta de trabajo: {}", ec.message()));
    }
    return normalize_path(cwd.string() + "/" + out);
}

ShellResult normalize(const AppContext&, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    return normalize_path(*path);
}

ShellResult dirname(const AppContext&, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    const std::string n = normalize_path(*path);
    // These have no parent by text: the root, ".", and anything ending in "..". Normalising keeps
    // ".." only as a leading run of a relative path.
    if (n == "/" || n == "." || n == ".." || n.ends_with("/..")) {
        return std::unexpected(fmt::format("la ruta no tiene carpeta superior: {}", *path));
    }
    // A single relative name has no slash, so its parent is "."; "/a" has its only slash at 0 and
    // gives "/".
    const auto slash = n.rfind('/');
    if (slash == std::string::npos) {
        return std::string(".");
    }
    return slash == 0 ? std::string("/") : n.substr(0, slash);
}

ShellResult extname(const AppContext&, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    const auto name = file_name(*path);
    // A leading dot names a hidden file, not an extension.
    const auto dot = name ? name->rfind('.') : std::string::npos;
    // "dir/.bashrc" has its dot at 0, so it has no extension, while "a.tar.gz" gives "gz" from the
    // last dot. A name ending in a dot, such as "a.", gives an empty text.
    if (dot == std::string::npos || dot == 0) {
        return std::unexpected(fmt::format("la ruta no tiene extensión: {}", *path));
    }
    return name->substr(dot + 1);
}

ShellResult basename(const AppContext&, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto name = file_name(*path);
    if (!name) {
        return std::unexpected(fmt::format("la ruta no tiene nombre de archivo: {}", *path));
    }
    // An ext that is absent, not text, empty or the whole name leaves the name as it is. "a.txt"
    // with ".txt" gives "a"; ".txt" with ".txt" stays ".txt".
    if (args.contains("ext") && args["ext"].is_string()) {
        const auto ext = args["ext"].get<std::string>();
        if (!ext.empty() && name->size() > ext.size() && name->ends_with(ext)) {
            name->resize(name->size() - ext.size());
        }
    }
    return *name;
}

ShellResult is_absolute(const AppContext&, const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    // Only a leading '/' counts, and the text is not normalised, so "./a" is false.
    return !path->empty() && path->front() == '/';
}

// The user's and the program's folders by name.
std::optional<fs::path> base_folder(const AppContext& ctx, std::string_view name) {
    // g turns GLib's possibly null folder into an optional; app appends the program's identifier
    // to a base folder.
    auto g = [](const char* p) { return p != nullptr ? std::optional<fs::path>(p) : std::nullopt; };
    auto special = [&](GUserDirectory d) { return g(g_get_user_special_dir(d)); };
    auto app = [&](const char* base) { return fs::path(base) / ctx.identifier; };
    if (name == "home")
        return g(g_get_home_dir());
    if (name == "config")
        return g(g_get_user_config_dir());
    if (name == "data")
        return g(g_get_user_data_dir());
    if (name == "cache")
        return g(g_get_user_cache_dir());
    if (name == "runtime")
        return g(g_get_user_runtime_dir());
    if (name == "temp")
        return g(g_get_tmp_dir());
    if (name == "desktop")
        return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "document")
        return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download")
        return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "audio")
        return special(G_USER_DIRECTORY_MUSIC);
    if (name == "picture")
        return special(G_USER_DIRECTORY_PICTURES);
    if (name == "public")
        return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "template")
        return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "video")
        return videos_folder();
    if (name == "appConfig")
        return app(g_get_user_config_dir());
    if (name == "appCache")
        return app(g_get_user_cache_dir());
    if (name == "appLog")
        return app(g_get_user_cache_dir()) / "logs";
    // appData comes from data_folder_in on the data base folder, and is none when there is no
    // base.
    if (name == "appData") {
        auto base = data_base_dir();
        return base ? std::optional(data_folder_in(*base)) : std::nullopt;
    }
    // Both names give the executable's folder.
    if (name == "resource" || name == "executable") {
        auto dir = cq::executable_dir();
        return dir ? std::optional(*dir) : std::nullopt;
    }
    // Unknown names give none, which resolve_directory reports as unknown or not available.
    return std::nullopt;
}

ShellResult resolve_directory(const AppContext& ctx, const Json& args) {
    if (!args.contains("directory") || !args["directory"].is_string()) {
        return std::unexpected(std::string("falta el nombre de la carpeta \"directory\""));
    }
    const auto name = args["directory"].get<std::string>();
    auto base = base_folder(ctx, name);
    if (!base) {
        return std::unexpected(fmt::format("carpeta desconocida o no disponible: {}", name));
    }
    std::string rel;
    // A missing or null path means the named folder itself.
    if (args.contains("path") && !args["path"].is_null()) {
        if (!args["path"].is_string()) {
            return std::unexpected(std::string("\"path\" debe ser un texto"));
        }
        rel = args["path"].get<std::string>();
    }
    // The result stays inside the named folder.
    for (auto part : split_parts(rel)) {
        // Any ".." part is refused before normalising, even in "a/../b", which would stay inside.
        if (part == "..") {
            return std::unexpected(fmt::format("la ruta no puede salir de la carpeta: {}", rel));
        }
    }
    if (!rel.empty() && rel.front() == '/') {
        return std::unexpected(fmt::format("la ruta debe ser relativa: {}", rel));
    }
    // For example, base "/home/u" with "docs/./a" gives "/home/u/docs/a".
    return normalize_path(rel.empty() ? base->string() : base->string() + "/" + rel);
}

const std::pair<std::string_view, PathCommand> kPathCommands[] = {
    {"resolve_directory", &resolve_directory},
    {"resolve", &resolve},
    {"normalize", &normalize},
    {"join", &join},
    {"dirname", &dirname},
    {"extname", &extname},
    {"basename", &basename},
    {"is_absolute", &is_absolute},
};

}  // namespace

// In an absolute path, ".." at the root is dropped, so "/../a" gives "/a". In a relative path,
// ".." is kept when there is nothing to pop, so "a/../../b" gives "../b".
std::string normalize_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> out;
    for (auto part : split_parts(path)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(part);
            }
            continue;
        }
        out.push_back(part);
    }
    std::string n = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) {
            n += '/';
        }
        n += out[i];
    }
    // Only a relative path can end up empty here; an absolute one keeps at least "/".
    return n.empty() ? std::string(".") : n;
}

// A linear scan of the table by exact name; any other name gives nullptr.
PathCommand find_path_command(std::string_view command) {
    for (const auto& [name, body] : kPathCommands) {
        if (name == command) {
            return body;
        }
    }
    return nullptr;
}

}  // namespace cq::shell
