#pragma once

#include <gtk/gtk.h>

namespace cq::shell {

// Whether the XEmbed tray that holds `icon` keeps it off the screen: its window is fully
// transparent (_NET_WM_WINDOW_OPACITY 0). Such a tray stands in for another one, as a desktop's
// proxy does that hands every icon on as a StatusNotifier item, so the icon shows only where a
// panel reads that item. False when the icon is not docked or the tray cannot be asked.
bool tray_hides_icon(GtkStatusIcon* icon);

}  // namespace cq::shell
