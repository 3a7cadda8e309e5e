#pragma once

#include "shell/app_context.hpp"
#include "shell/status_icon_tray.hpp"
#include "shell/status_notifier_item.hpp"
#include "shell/tray_host_watch.hpp"

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace cq::shell {

// The program's tray icon on whatever tray the desktop has: a StatusNotifier item while a
// StatusNotifier host is on the session bus and the watcher takes the item, else the XEmbed
// icon (which docks when an XEmbed tray appears). The choice is made at start and again
// whenever a host comes or goes. `on_menu` gets the chosen item's id; `on_double_click` is the
// double click on either icon.
class Tray {
  public:
    Tray(const RgbaImage& icon, std::function<void(std::string_view id)> on_menu,
         std::function<void()> on_double_click);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether some tray shows the icon now, so a hidden window can be brought back from it.
    bool shown() const;

  private:
    void use(bool status_notifier);
    void use_status_icon();
    static gboolean decide_without_answer(gpointer self);

    RgbaImage icon_;
    std::function<void(std::string_view)> on_menu_;
    std::function<void()> on_double_click_;
    std::optional<std::filesystem::path> icon_dir_;
    std::unique_ptr<StatusIconTray> status_icon_;
    std::unique_ptr<StatusNotifierItem> item_;
    guint start_timer_ = 0;
    bool decided_ = false;
    // Last, so its callbacks stop before the rest goes.
    TrayHostWatch watch_;
};

}  // namespace cq::shell
