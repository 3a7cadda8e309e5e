#include "shell/status_icon_tray.hpp"

#include "shell/rgba_pixbuf.hpp"
#include "shell/tray_embedder.hpp"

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
    gtk_status_icon_set_visible(icon_, TRUE);
}

StatusIconTray::~StatusIconTray() {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
}

bool StatusIconTray::shown() const {
    // Asked of the X server each time: a tray may map or unmap the icon's window, or a window
    // above it, and tell the icon nothing.
    return tray_shows_icon(icon_);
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

void StatusIconTray::on_embedded(GObject*, GParamSpec*, gpointer self) {
    static_cast<StatusIconTray*>(self)->on_docking_change_();
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace cq::shell
