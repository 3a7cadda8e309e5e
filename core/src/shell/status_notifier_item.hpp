#pragma once

#include "shell/app_context.hpp"
#include "shell/tray_click_pairing.hpp"
#include "shell/tray_dbus_menu.hpp"
#include "shell/tray_menu.hpp"
#include "shell/tray_readers.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cq::shell {

// The icon as a StatusNotifier item (org.kde.StatusNotifierItem) of our own on `bus`,
// registered with the watcher. No title and no tooltip. It is not menu-only: a double
// click, two Activate (left button) or two SecondaryActivate (middle button) calls within the
// desktop's double-click time, calls `on_double_click` with the activation token the host gave
// just before the second click (ProvideXdgActivationToken), if any; a host that sends a left
// double click as one Activate call (see TrayReaders) has it taken so; a single click does nothing;
// the right click gets the menu, exported for the host or, when the host asks for it with
// ContextMenu, shown by the item. The pixels go as IconPixmap; when `icon_dir` is given, the
// icon is also named kTrayIconName in that folder. `on_refused` is called, as the item's last
// act, when the watcher does not take it.
//
// A watcher may take the item with no panel behind it, and a program that only browses the bus
// may read it, so the item counts as shown only while a reader that is a panel is still on the
// bus (see TrayReaders); `on_read_change` is called whenever that turns, and with
// `monitor_left` when the panel behind a watcher that counted went or restarted. The item is
// registered once the panels already on the bus are known, so a panel's first read counts as it
// comes, and again when the panel behind a watcher comes back. Main thread only.
class StatusNotifierItem {
  public:
    StatusNotifierItem(GDBusConnection* bus, const RgbaImage& icon,
                       const std::optional<std::filesystem::path>& icon_dir,
                       std::function<void(std::string_view id)> on_menu,
                       std::function<void(std::string_view activation_token)> on_double_click,
                       std::function<void()> on_refused,
                       std::function<void(bool monitor_left)> on_read_change);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // False when the item could not be put on the bus; then it was not registered either.
    bool exported() const;
    // Whether a panel that read the item is on the bus now.
    bool read() const { return readers_.panel(); }

  private:
    static void on_method(GDBusConnection* bus, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* method, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* property, GError** error,
                                 gpointer self);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
    void register_item();
    void click(TrayClickPairing::Button button);
    void show_context_menu(int x, int y);

    GDBusConnection* bus_;
    std::string icon_theme_path_;
    std::string icon_name_;
    GVariant* pixmap_ = nullptr;
    std::function<void(std::string_view)> on_double_click_;
    TrayClickPairing clicks_;
    std::string activation_token_;  // for the next click only
    std::function<void()> on_refused_;
    std::function<void(bool)> on_read_change_;
    TrayMenu context_menu_;
    std::pair<int, int> menu_at_;  // where the host asked for the menu, on the screen
    TrayDbusMenu menu_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    GCancellable* registering_ = nullptr;
    // Last, so its callbacks stop before the rest goes.
    TrayReaders readers_;
};

}  // namespace cq::shell
