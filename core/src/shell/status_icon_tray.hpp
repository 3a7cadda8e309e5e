#pragma once

#include "shell/app_context.hpp"
#include "shell/tray_menu.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace cq::shell {

// The icon in an XEmbed system tray, without title or tooltip: the menu on a right click,
// `on_double_click` on a double click with any button; a single click does nothing. Without such a
// tray it waits, hidden, and docks as soon as one appears; `on_docking_change` is called when it
// docks or the tray holding it goes. A tray may hold the icon without showing it (see
// tray_shows_icon); one that has shown it since it docked counts while it holds it, though it
// may hide itself now and then, as a panel that hides automatically does.
class StatusIconTray {
  public:
    StatusIconTray(const RgbaImage& icon, std::function<void(std::string_view id)> on_menu,
                   std::function<void()> on_double_click, std::function<void()> on_docking_change);
    ~StatusIconTray();
    StatusIconTray(const StatusIconTray&) = delete;
    StatusIconTray& operator=(const StatusIconTray&) = delete;

    // Whether a tray holds the icon and shows it, as the X server has it now, or has shown it
    // since it docked.
    bool shown() const;

  private:
    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_embedded(GObject* icon, GParamSpec* property, gpointer self);
    static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    std::function<void()> on_double_click_;
    std::function<void()> on_docking_change_;
    TrayMenu menu_;
    GtkStatusIcon* icon_ = nullptr;
    bool seen_ = false;  // shown by the tray that holds it
};

}  // namespace cq::shell
