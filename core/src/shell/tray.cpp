#include "shell/tray.hpp"

namespace cq::shell {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                              image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pb;
}

Tray::Tray(const RgbaImage& icon, std::function<void(std::string_view)> on_menu,
           std::function<void()> on_double_click)
    : on_menu_(std::move(on_menu)), on_double_click_(std::move(on_double_click)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    struct Item {
        const char* id;
        const char* text;
    };
    for (const Item item : {Item{"open", kTrayOpenText}, Item{"quit", kTrayQuitText}}) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.text);
        g_object_set_data(G_OBJECT(mi), "cq-item-id", const_cast<char*>(item.id));
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                             auto* t = static_cast<Tray*>(self);
                             const auto* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(mi), "cq-item-id"));
                             t->on_menu_(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);

    GdkPixbuf* pb = pixbuf_from_rgba(icon);
    icon_ = gtk_status_icon_new_from_pixbuf(pb);
    g_object_unref(pb);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    gtk_status_icon_set_visible(icon_, TRUE);
}

Tray::~Tray() {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void Tray::on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    gtk_menu_popup(GTK_MENU(t->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
}

gboolean Tray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_2BUTTON_PRESS) {
        static_cast<Tray*>(self)->on_double_click_();
    }
    return FALSE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace cq::shell
