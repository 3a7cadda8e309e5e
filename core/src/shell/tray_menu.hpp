#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <string_view>

namespace cq::shell {

inline constexpr const char* kTrayOpenText = "Abrir Corvantiquell";
inline constexpr const char* kTrayQuitText = "Salir";

struct TrayMenuEntry {
    const char* id;
    const char* text;
};

// The tray's menu, in this order, every item enabled and without accelerators. Both the GTK
// menu and the one exported over D-Bus are built from it.
inline constexpr std::array<TrayMenuEntry, 2> kTrayMenuEntries{
    {{"open", kTrayOpenText}, {"quit", kTrayQuitText}}};

// The tray's menu as a GTK menu. Each tray kind gets its own, since a menu can be shown by
// only one of them.
class TrayMenu {
  public:
    explicit TrayMenu(std::function<void(std::string_view id)> on_item);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    GtkMenu* menu() const { return GTK_MENU(menu_); }

  private:
    std::function<void(std::string_view)> on_item_;
    GtkWidget* menu_ = nullptr;
};

}  // namespace cq::shell
