#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace cq::shell {

inline constexpr const char* kTrayOpenText = "Abrir Corvantiquell";
inline constexpr const char* kTrayQuitText = "Salir";

// The tray's menu: "open" then "quit", both enabled, no accelerators. Each tray kind gets its
// own, since a menu can be shown by only one of them.
class TrayMenu {
  public:
    explicit TrayMenu(std::function<void(std::string_view id)> on_item);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    GtkMenu* menu() const { return GTK_MENU(menu_); }
    GtkWidget* open_item() const { return open_item_; }

  private:
    std::function<void(std::string_view)> on_item_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* open_item_ = nullptr;
};

}  // namespace cq::shell
