/*
 * Answers the page's window commands for one GtkWindow: each command is a plain function of a
 * WindowCall, and find_window_command picks it from a name table. Positions and sizes come from
 * GTK in logical pixels and are multiplied by a scale factor before they are returned, so a
 * 100-pixel width at scale 2 reads as 200. Queries that need the window's GdkWindow fail with a
 * not-created error until the window is realised, while the monitor queries return null where
 * there is no monitor to describe. Failures carry a user-facing text as the unexpected value.
 */
#include "shell/window_commands.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace cq::shell {

namespace {

int scale_of(GtkWindow* w) {
    return gtk_widget_get_scale_factor(GTK_WIDGET(w));
}

Json position(int x, int y, int scale) {
    return Json{{"x", x * scale}, {"y", y * scale}};
}

Json size(int width, int height, int scale) {
    return Json{{"width", width * scale}, {"height", height * scale}};
}

// Each monitor is scaled by its own factor, not by the window's, so a monitor at logical x 1920
// with scale 2 reports x 3840. The model string serves as the name and is null when GDK has none.
// A null monitor gives a null record.
Json monitor_record(GdkMonitor* m) {
    if (m == nullptr) {
        return Json(nullptr);
    }
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
                {"position", position(g.x, g.y, scale)},
                {"size", size(g.width, g.height, scale)},
                {"scale_factor", scale},
                {"work_area",
                 {{"position", position(work.x, work.y, scale)},
                  {"size", size(work.width, work.height, scale)}}}};
}

GdkDisplay* display_of(GtkWindow* w) {
    return gtk_widget_get_display(GTK_WIDGET(w));
}

// The window's own state bits; none before the window is realised.
GdkWindowState state_of(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g != nullptr ? gdk_window_get_state(g) : GdkWindowState{};
}

ShellResult not_created() {
    return std::unexpected(std::string("la ventana todavía no está creada"));
}

ShellResult get_all_windows(const WindowCall& c) {
    return Json(c.labels);
}

ShellResult scale_factor(const WindowCall& c) {
    return scale_of(c.window);
}

// The origin is the client area's top-left corner in root-window coordinates. outer_position below
// uses the frame extents instead, which include the window manager's decorations.
ShellResult inner_position(const WindowCall& c) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(c.window));
    if (g == nullptr) {
        return not_created();
    }
    int x = 0;
    int y = 0;
    gdk_window_get_origin(g, &x, &y);
    return position(x, y, scale_of(c.window));
}

ShellResult outer_position(const WindowCall& c) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(c.window));
    if (g == nullptr) {
        return not_created();
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    return position(frame.x, frame.y, scale_of(c.window));
}

// gtk_window_get_size works on a window that is not realised yet, so unlike the other geometry
// queries this one needs no GdkWindow check.
ShellResult inner_size(const WindowCall& c) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(c.window, &width, &height);
    return size(width, height, scale_of(c.window));
}

ShellResult outer_size(const WindowCall& c) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(c.window));
    if (g == nullptr) {
        return not_created();
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    return size(frame.width, frame.height, scale_of(c.window));
}

// This reads a state bit that the window manager reported. Before realisation state_of gives no
// bits, so each such query reads false.
template <GdkWindowState Bit>
ShellResult has_state(const WindowCall& c) {
    return (state_of(c.window) & Bit) != 0;
}

// Any non-zero gboolean counts as true, because the value is compared with FALSE rather than with
// TRUE.
template <gboolean (*Get)(GtkWindow*)>
ShellResult window_flag(const WindowCall& c) {
    return Get(c.window) != FALSE;
}

template <gboolean (*Get)(GtkWidget*)>
ShellResult widget_flag(const WindowCall& c) {
    return Get(GTK_WIDGET(c.window)) != FALSE;
}

// GTK has no separate switches for these: every top-level window can be minimised, and only a
// resizable one can be maximised.
ShellResult always_true(const WindowCall&) {
    return true;
}

// X11 has no way to keep a window out of screen captures.
ShellResult always_false(const WindowCall&) {
    return false;
}

ShellResult title(const WindowCall& c) {
    const char* t = gtk_window_get_title(c.window);
    return std::string(t != nullptr ? t : "");
}

// Before realisation GDK has nothing to place, so the answer is null rather than the not-created
// error.
ShellResult current_monitor(const WindowCall& c) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(c.window));
    if (g == nullptr) {
        return Json(nullptr);
    }
    return monitor_record(gdk_display_get_monitor_at_window(display_of(c.window), g));
}

ShellResult primary_monitor(const WindowCall& c) {
    return monitor_record(gdk_display_get_primary_monitor(display_of(c.window)));
}

ShellResult available_monitors(const WindowCall& c) {
    GdkDisplay* d = display_of(c.window);
    Json out = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        out.push_back(monitor_record(gdk_display_get_monitor(d, i)));
    }
    return out;
}

ShellResult monitor_from_point(const WindowCall& c) {
    // Both coordinates must be JSON numbers, whole or fractional. The first one that is missing or
    // not a number is named in the error.
    for (const char* key : {"x", "y"}) {
        if (!c.args.contains(key) || !c.args[key].is_number()) {
            return std::unexpected(fmt::format("falta la coordenada \"{}\" del punto", key));
        }
    }
    const double x = c.args["x"].get<double>();
    const double y = c.args["y"].get<double>();
    GdkDisplay* d = display_of(c.window);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        // The point is in physical pixels, so each monitor's rectangle is scaled by that monitor's
        // factor before the comparison. The ranges are half-open: with a monitor at x 0, width
        // 1920 and scale 1, the point x 1920 falls outside it and onto a neighbour that starts
        // there. The first monitor in GDK's order that contains the point wins, and none gives
        // null.
        if (x >= g.x * scale && x < (g.x + g.width) * scale && y >= g.y * scale &&
            y < (g.y + g.height) * scale) {
            return monitor_record(m);
        }
    }
    return Json(nullptr);
}

ShellResult cursor_position(const WindowCall& c) {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(c.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return std::unexpected(std::string("no hay puntero en esta pantalla"));
    }
    int x = 0;
    int y = 0;
    // The pointer's screen position is scaled like the window's own geometry, by the window's
    // factor.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return position(x, y, scale_of(c.window));
}

ShellResult theme(const WindowCall& c) {
    GtkSettings* s = gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(c.window)));
    gboolean prefer_dark = FALSE;
    g_autofree char* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    // The name is lowered so that the suffix test ignores case: a theme named Adwaita-Dark becomes
    // adwaita-dark and reads as dark. When there is no name, only the prefer-dark setting decides.
    g_autofree char* lower = name != nullptr ? g_ascii_strdown(name, -1) : nullptr;
    const bool dark = prefer_dark || (lower != nullptr && g_str_has_suffix(lower, "-dark")) ||
                      (lower != nullptr && g_str_has_suffix(lower, ":dark"));
    return std::string(dark ? "dark" : "light");
}

ShellResult internal_toggle_maximize(const WindowCall& c) {
    // A window that cannot be resized is left as it is, which matches is_maximizable reporting the
    // resizable flag. The answer is null either way.
    if (gtk_window_get_resizable(c.window)) {
        if (gtk_window_is_maximized(c.window)) {
            gtk_window_unmaximize(c.window);
        } else {
            gtk_window_maximize(c.window);
        }
    }
    return Json(nullptr);
}

// Names are looked up by exact match with a linear scan, and each name appears once. Several
// entries share one body, such as is_resizable and is_maximizable.
const std::pair<std::string_view, WindowCommand> kWindowCommands[] = {
    {"get_all_windows", &get_all_windows},
    {"scale_factor", &scale_factor},
    {"inner_position", &inner_position},
    {"outer_position", &outer_position},
    {"inner_size", &inner_size},
    {"outer_size", &outer_size},
    {"is_fullscreen", &has_state<GDK_WINDOW_STATE_FULLSCREEN>},
    {"is_minimized", &has_state<GDK_WINDOW_STATE_ICONIFIED>},
    {"is_maximized", &window_flag<gtk_window_is_maximized>},
    {"is_focused", &window_flag<gtk_window_is_active>},
    {"is_decorated", &window_flag<gtk_window_get_decorated>},
    {"is_resizable", &window_flag<gtk_window_get_resizable>},
    {"is_maximizable", &window_flag<gtk_window_get_resizable>},
    {"is_minimizable", &always_true},
    {"is_closable", &window_flag<gtk_window_get_deletable>},
    {"is_visible", &widget_flag<gtk_widget_get_visible>},
    {"is_enabled", &widget_flag<gtk_widget_get_sensitive>},
    {"title", &title},
    {"current_monitor", &current_monitor},
    {"primary_monitor", &primary_monitor},
    {"monitor_from_point", &monitor_from_point},
    {"available_monitors", &available_monitors},
    {"cursor_position", &cursor_position},
    {"theme", &theme},
    {"is_always_on_top", &has_state<GDK_WINDOW_STATE_ABOVE>},
    {"is_skip_taskbar", &window_flag<gtk_window_get_skip_taskbar_hint>},
    {"is_content_protected", &always_false},
    {"internal_toggle_maximize", &internal_toggle_maximize},
};

}  // namespace

WindowCommand find_window_command(std::string_view command) {
    // No match returns a null pointer, which means the command is not granted.
    for (const auto& [name, body] : kWindowCommands) {
        if (name == command) {
            return body;
        }
    }
    return nullptr;
}

}  // namespace cq::shell
