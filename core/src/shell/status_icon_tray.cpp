#include "shell/status_icon_tray.hpp"

#include "shell/rgba_pixbuf.hpp"
#include "shell/tray_embedder.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace cq::shell {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

StatusIconTray::StatusIconTray(const RgbaImage& icon, std::function<void(std::string_view)> on_menu,
                               std::function<void()> on_double_click,
                               std::function<void()> on_docking_change)
    : on_double_click_(std::move(on_double_click)),
      on_docking_change_(std::move(on_docking_change)),
      menu_(std::move(on_menu)) {
    GdkPixbuf* pb = pixbuf_from_rgba(icon);
    icon_ = gtk_status_icon_new_from_pixbuf(pb);
    g_object_unref(pb);
    // Without a title of its own the icon's window would be named after the application.
    gtk_status_icon_set_title(icon_, "");
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    // The icon's window is exposed whenever it becomes viewable, which a tray does not say.
    gdk_window_add_filter(nullptr, &on_x_event, this);
    gtk_status_icon_set_visible(icon_, TRUE);
}

StatusIconTray::~StatusIconTray() {
    gdk_window_remove_filter(nullptr, &on_x_event, this);
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
}

bool StatusIconTray::shown() const {
    // Asked of the X server each time: a tray may map or unmap the icon's window, or a window
    // above it, and tell the icon nothing.
    return gtk_status_icon_is_embedded(icon_) && (seen_ || tray_shows_icon(icon_));
}

void StatusIconTray::on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* t = static_cast<StatusIconTray*>(self);
    gtk_menu_popup(t->menu_.menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
}

gboolean StatusIconTray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_2BUTTON_PRESS) {
        static_cast<StatusIconTray*>(self)->on_double_click_();
    }
    return FALSE;
}

void StatusIconTray::on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    // The tray that docks it next shows its window before it says it holds it.
    if (!gtk_status_icon_is_embedded(self->icon_)) {
        self->seen_ = false;
    }
    self->on_docking_change_();
}

GdkFilterReturn StatusIconTray::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
#ifdef GDK_WINDOWING_X11
    const auto* event = static_cast<const XEvent*>(xevent);
    auto* self = static_cast<StatusIconTray*>(data);
    if (event->type == Expose && !self->seen_ &&
        event->xexpose.window == gtk_status_icon_get_x11_window_id(self->icon_)) {
        // Viewable now; a proxy's tray holds it in windows no one sees.
        self->seen_ = tray_lets_icon_show(self->icon_);
    }
#else
    (void)xevent;
    (void)data;
#endif
    return GDK_FILTER_CONTINUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace cq::shell
