#pragma once

#include "shell/tray_menu.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

typedef struct _AppIndicator AppIndicator;

namespace cq::shell {

// The icon as a StatusNotifier item: the icon named kTrayIconName in `icon_dir`, the menu,
// and a secondary activation (middle click) that chooses "open", as a double click does on
// the XEmbed icon. It never shows an XEmbed icon of its own: that is the caller's choice.
class IndicatorTray {
  public:
    IndicatorTray(const std::filesystem::path& icon_dir,
                  std::function<void(std::string_view id)> on_menu);
    ~IndicatorTray();
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

  private:
    TrayMenu menu_;
    AppIndicator* indicator_ = nullptr;
};

}  // namespace cq::shell
