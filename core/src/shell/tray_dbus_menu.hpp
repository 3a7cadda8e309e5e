#pragma once

#include <functional>
#include <string_view>

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace cq::shell {

// The tray's menu exported on the session bus at `path` (com.canonical.dbusmenu), for a
// StatusNotifier host to show on a right click. Main thread only.
class TrayDbusMenu {
  public:
    TrayDbusMenu(const char* path, std::function<void(std::string_view id)> on_item);
    ~TrayDbusMenu();
    TrayDbusMenu(const TrayDbusMenu&) = delete;
    TrayDbusMenu& operator=(const TrayDbusMenu&) = delete;

  private:
    std::function<void(std::string_view)> on_item_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
};

}  // namespace cq::shell
