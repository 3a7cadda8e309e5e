/*
 * Builds the fixed permission table for shell commands and decides whether a call may run.
 * build_grant expands kCapability into keys "plugin:facility|command", each with one local-only
 * entry for window "main". grant_admits looks the key up, skips local-only entries when the page
 * is not local, and matches the window label against each entry's patterns with label_matches.
 */
#include "shell/grant.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace cq::shell {

namespace {

// A facility name and its commands, from which build_grant forms one key per command.
struct PermissionSet {
    std::string_view facility;
    std::initializer_list<std::string_view> commands;
};

// The default sets of the shell's own facilities, in the order the core default gathers them,
// then the dialog's default set and the child web-view window permission.
const PermissionSet kCapability[] = {
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"window", {"get_all_windows",      "scale_factor",
                "inner_position",       "outer_position",
                "inner_size",           "outer_size",
                "is_fullscreen",        "is_minimized",
                "is_maximized",         "is_focused",
                "is_decorated",         "is_resizable",
                "is_maximizable",       "is_minimizable",
                "is_closable",          "is_visible",
                "is_enabled",           "title",
                "current_monitor",      "primary_monitor",
                "monitor_from_point",   "available_monitors",
                "cursor_position",      "theme",
                "is_always_on_top",     "is_skip_taskbar",
                "is_content_protected", "internal_toggle_maximize"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"app",
     {"name", "version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"resources", {"close"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu",
      "set_as_help_menu",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click"}},
    {"dialog", {"message", "open", "save"}},
    {"webview", {"create_webview_window"}},
};

}  // namespace

ResolvedGrant build_grant() {
    ResolvedGrant grant;
    for (const auto& set : kCapability) {
        for (auto cmd : set.commands) {
            GrantEntry entry;
            // Each command gets a fresh entry whose local_only stays true, so every key admits
            // only local pages of window "main". "webview" appears twice, but its commands differ,
            // so the keys stay distinct; a repeated key would simply gain a second entry.
            entry.window_patterns.emplace_back("main");
            grant[fmt::format("plugin:{}|{}", set.facility, cmd)].push_back(std::move(entry));
        }
    }
    return grant;
}

// Pattern "w*-x" against "w1-2-x": the '*' records its place. Each mismatch goes back to just
// after the star with mark moved on by one, so the star takes "1-2" and "-x" then matches.
// Trailing stars are consumed, so "main*" matches "main". Matching is case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking over the last '*'.
    size_t p = 0;
    size_t l = 0;
    size_t star = std::string_view::npos;
    size_t mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool grant_admits(const ResolvedGrant& grant, std::string_view key, std::string_view window_label,
                  bool local_page) {
    const auto it = grant.find(key);
    if (it == grant.end()) {
        return false;
    }
    for (const auto& entry : it->second) {
        // Local-only entries are passed over for pages the program does not serve, so such pages
        // are refused even in window "main".
        if (entry.local_only && !local_page) {
            continue;
        }
        for (const auto& pattern : entry.window_patterns) {
            if (label_matches(pattern, window_label)) {
                return true;
            }
        }
    }
    return false;
}

std::string grant_refusal_text(std::string_view key, std::string_view window_label) {
    return fmt::format("comando del shell no permitido: {} (ventana \"{}\")", key, window_label);
}

}  // namespace cq::shell
