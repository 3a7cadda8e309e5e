/*
 * Builds a dbusmenu root with one child per kTrayMenuEntries entry and publishes the root through
 * a server at the given path. Each child carries its entry id as object data. When a child is
 * activated, the id is passed to on_item_, whose address is the signal's user data. The handlers
 * therefore point into this object, which cannot be copied or moved. The destructor disconnects
 * them before dropping the server and the root.
 */
#include "shell/tray_dbus_menu.hpp"

#include "shell/tray_menu.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace cq::shell {

namespace {

constexpr const char* kIdKey = "cq-item-id";

// The id is the entry's static string, stored as a pointer rather than copied, so it lives as long
// as kTrayMenuEntries.
void on_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    (*static_cast<std::function<void(std::string_view)>*>(data))(id);
}

}  // namespace

TrayDbusMenu::TrayDbusMenu(const char* path, std::function<void(std::string_view)> on_item)
    : on_item_(std::move(on_item)),
      server_(dbusmenu_server_new(path)),
      root_(dbusmenu_menuitem_new()) {
    for (const TrayMenuEntry& entry : kTrayMenuEntries) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        g_object_set_data(G_OBJECT(item), kIdKey, const_cast<char*>(entry.id));
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated),
                         &on_item_);
        dbusmenu_menuitem_child_append(root_, item);
        g_object_unref(item);  // the root holds it
    }
    dbusmenu_server_set_root(server_, root_);
}

TrayDbusMenu::~TrayDbusMenu() {
    // A late event must not reach the callback of a menu that is gone.
    for (GList* l = dbusmenu_menuitem_get_children(root_); l != nullptr; l = l->next) {
        // Disconnecting by data removes exactly the handlers that were given &on_item_, on every
        // child of the root.
        g_signal_handlers_disconnect_by_data(l->data, &on_item_);
    }
    g_object_unref(server_);
    g_object_unref(root_);
}

}  // namespace cq::shell
