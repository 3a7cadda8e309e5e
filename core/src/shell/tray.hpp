#pragma once

#include "shell/app_context.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace cq::shell {

inline constexpr const char* kTrayOpenText = "Abrir Corvantiquell";
inline constexpr const char* kTrayQuitText = "Salir";

// The notification-area icon: the menu ("open", "quit") on a right click, `on_double_click`
// on a double click with any button; a single click does nothing.
class Tray {
  public:
    Tray(const RgbaImage& icon, std::function<void(std::string_view id)> on_menu,
         std::function<void()> on_double_click);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

  private:
    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);

    std::function<void(std::string_view)> on_menu_;
    std::function<void()> on_double_click_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

// The icon's pixels as a pixbuf (copied).
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace cq::shell
