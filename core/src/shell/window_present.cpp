#include "shell/window_present.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace cq::shell {

void present_with_focus(GtkWindow* window, std::string_view activation_token) {
    GtkWidget* widget = GTK_WIDGET(window);
    // A window hidden since its first showing is still realised; a fresh one gets its X window
    // here so the server's time can be asked on it.
    gtk_widget_realize(widget);
    if (!activation_token.empty()) {
        gtk_window_set_startup_id(window, std::string(activation_token).c_str());
    }
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
        time = gdk_x11_get_server_time(gdk_window);
        // What the window manager weighs when the hidden window is mapped again.
        gdk_x11_window_set_user_time(gdk_window, time);
    }
#endif
    // A window shown minimised before would otherwise be mapped minimised again.
    gtk_window_deiconify(window);
    gtk_widget_show(widget);
    gtk_window_present_with_time(window, time);
}

void show_minimised(GtkWindow* window) {
    if (gtk_widget_get_visible(GTK_WIDGET(window))) {
        return;
    }
    // Before the map, so the window is mapped iconic rather than shown and then minimised.
    gtk_window_iconify(window);
    gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace cq::shell
