#pragma once

#include <filesystem>
#include <optional>

namespace cq {

// The user's folders as the desktop names them, asked afresh on every call (nothing cached).
// Roaming application data: $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> roaming_data_folder();
// Videos: XDG_VIDEOS_DIR from user-dirs.dirs in the configuration folder, else $HOME/Videos.
std::optional<std::filesystem::path> videos_folder();

}  // namespace cq
