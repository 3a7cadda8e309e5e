/*
 * Finds the user's data and videos folders from XDG variables and HOME, accepting only absolute
 * values, and reads the videos entry from user-dirs.dirs with a small line parser.
 */
#include "platform/known_folders.hpp"

#include "platform/regular_file.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace cq {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all give nullopt: anything not starting with '/' counts as
// unset.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') {
        return std::nullopt;
    }
    return fs::path(v);
}

std::optional<fs::path> home() {
    return absolute_env("HOME");
}

// One value of user-dirs.dirs: `XDG_VIDEOS_DIR="$HOME/Videos"` or an absolute quoted path.
std::optional<fs::path> user_dir_from_line(std::string_view line, std::string_view key) {
    // Spaces and tabs may come before the key, around '=' and before the opening quote; inside the
    // quotes they are kept.
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skip_blanks();
    if (!line.starts_with(key)) {
        return std::nullopt;
    }
    line.remove_prefix(key.size());
    skip_blanks();
    if (line.empty() || line.front() != '=') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skip_blanks();
    if (line.empty() || line.front() != '"') {
        return std::nullopt;
    }
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    // A backslash takes the next character literally, so \" puts a quote in the value; a backslash
    // at the very end is kept as itself.
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            closed = true;
            break;
        }
        if (c == '\\' && i + 1 < line.size()) {
            c = line[++i];
        }
        value.push_back(c);
    }
    // A value without its closing quote is rejected whole; text after the closing quote is
    // ignored.
    if (!closed) {
        return std::nullopt;
    }
    // "$HOME" alone or followed by '/' is expanded; "$HOMEX/v" is not, and then fails the absolute
    // check below.
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/')) {
        auto h = home();
        if (!h) {
            return std::nullopt;
        }
        std::string rest = value.substr(5);
        // Joining an absolute part would replace the home path, so leading slashes go:
        // "$HOME//Videos" gives HOME/Videos, and "$HOME/" gives HOME itself.
        while (rest.starts_with('/')) {
            rest.erase(0, 1);
        }
        return rest.empty() ? *h : *h / rest;
    }
    if (!value.starts_with('/')) {
        return std::nullopt;
    }
    return fs::path(value);
}

}  // namespace

std::optional<fs::path> roaming_data_folder() {
    if (auto d = absolute_env("XDG_DATA_HOME")) {
        return d;
    }
    if (auto h = home()) {
        return *h / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<fs::path> videos_folder() {
    // Same rule as the data folder: an absolute XDG_CONFIG_HOME, else HOME/.config.
    std::optional<fs::path> config = absolute_env("XDG_CONFIG_HOME");
    if (!config) {
        if (auto h = home()) {
            config = *h / ".config";
        }
    }
    if (config) {
        // A FIFO or an endless file here must not hang or swell a command; unreadable = absent.
        auto text = read_small_file(*config / "user-dirs.dirs", kSmallFileLimit, FinalLink::Follow);
        std::string_view rest = text ? std::string_view(*text) : std::string_view();
        std::optional<fs::path> found;
        while (!rest.empty()) {
            // The last line needs no newline: npos takes the rest of the text and empties it.
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (auto v = user_dir_from_line(line, "XDG_VIDEOS_DIR")) {
                found = std::move(v);  // the last assignment wins, as in a shell
            }
        }
        if (found) {
            return found;
        }
    }
    if (auto h = home()) {
        return *h / "Videos";
    }
    return std::nullopt;
}

}  // namespace cq
