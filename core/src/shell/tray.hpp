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

// The program's tray icon on whatever tray the desktop has: a StatusNotifier item while the
// watcher says a StatusNotifier host is there and takes the item; the XEmbed icon (which docks
// when an XEmbed tray appears) when there is none, and also while no panel has read the item,
// since a watcher may answer for a panel that is not there. An XEmbed tray may dock the icon
// and not show it (see tray_shows_icon), as a desktop's proxy that hands it on as a
// StatusNotifier item does, or a dock app under a window manager without a dock; a panel that
// comes reads our item, which is then the icon. The choice is made at start and again whenever
// a host comes, a panel reads the item or goes. `on_menu` gets the chosen item's id;
// `on_double_click` is the double click on either icon, with the host's activation token when
// one came. `on_lost` is called when no tray has shown the icon for a moment after one did, and
// at once when the panel behind a watcher went or restarted (see TrayReaders).
class Tray {
  public:
    Tray(const RgbaImage& icon, std::function<void(std::string_view id)> on_menu,
         std::function<void(std::string_view activation_token)> on_double_click,
         std::function<void()> on_lost);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether some tray shows the icon now, so a hidden window can be brought back from it;
    // asked at a close. A tray that shows it then counts as one that did for `on_lost`.
    bool shown();

  private:
    bool showing() const;
    void use(bool status_notifier);
    void use_status_icon();
    void add_status_icon();
    void item_read_changed(bool monitor_left);
    void changed();
    static gboolean decide_without_answer(gpointer self);
    static gboolean give_up_on_readers(gpointer self);
    static gboolean check_lost(gpointer self);

    RgbaImage icon_;
    std::function<void(std::string_view)> on_menu_;
    std::function<void(std::string_view)> on_double_click_;
    std::function<void()> on_lost_;
    std::optional<std::filesystem::path> icon_dir_;
    std::unique_ptr<StatusIconTray> status_icon_;
    std::unique_ptr<StatusNotifierItem> item_;
    guint start_timer_ = 0;
    guint reader_timer_ = 0;
    guint lost_timer_ = 0;
    bool decided_ = false;
    bool was_shown_ = false;
    // Last, so its callbacks stop before the rest goes.
    TrayHostWatch watch_;
};

}  // namespace cq::shell
