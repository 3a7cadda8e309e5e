/*
 * Builds a GTK menu from kTrayMenuEntries, with each item's activate handler passing its entry id
 * to on_item_.
 */
#include "shell/tray_menu.hpp"

namespace cq::shell {

TrayMenu::TrayMenu(std::function<void(std::string_view)> on_item) : on_item_(std::move(on_item)) {
    menu_ = gtk_menu_new();
    // Sinking takes ownership of the floating menu, so it lives until the destructor destroys it
    // and drops this reference.
    g_object_ref_sink(menu_);
    for (const TrayMenuEntry& item : kTrayMenuEntries) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.text);
        g_object_set_data(G_OBJECT(mi), "cq-item-id", const_cast<char*>(item.id));
        // The lambda has no captures, so the leading + turns it into a plain function pointer
        // usable as a GCallback, with this as its user data.
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                             const auto* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(mi), "cq-item-id"));
                             static_cast<TrayMenu*>(self)->on_item_(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);
}

TrayMenu::~TrayMenu() {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

}  // namespace cq::shell
