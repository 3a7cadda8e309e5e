#pragma once

#include <gtk/gtk.h>

namespace cq::shell {

// Whether the XEmbed tray that holds `icon` shows it now: the icon's window is viewable (it and
// every window above it mapped) and none of the windows that hold it is fully transparent
// (_NET_WM_WINDOW_OPACITY 0). A tray docks the icon without showing it when it is a dock app
// under a window manager that has no dock, or when it stands in for another tray, as a
// desktop's proxy does that hands every icon on as a StatusNotifier item, so the icon shows only
// where a panel reads that item. False when the icon is not docked or the tray cannot be asked.
bool tray_shows_icon(GtkStatusIcon* icon);

// Whether the tray that holds `icon` shows it whenever its windows are mapped: the icon sits in
// a window other than the root and none of the windows that hold it is fully transparent. A
// tray that hides itself (a panel that hides automatically) unmaps them and maps them again.
bool tray_lets_icon_show(GtkStatusIcon* icon);

}  // namespace cq::shell
