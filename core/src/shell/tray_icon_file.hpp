#pragma once

#include "shell/app_context.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace cq::shell {

inline constexpr const char* kTrayIconName = "corvantiquell";

// A StatusNotifier host loads the icon by name from a folder, so the icon is written as
// "corvantiquell.png" (and in the folder's hicolor/32x32/apps, for hosts that look up themes)
// into a folder of this user only: $XDG_RUNTIME_DIR/corvantiquell, else "tray" in the data
// folder. Returns that folder or a Spanish error text.
std::expected<std::filesystem::path, std::string> write_tray_icon(const RgbaImage& icon);

}  // namespace cq::shell
