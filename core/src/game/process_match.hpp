#pragma once

#include <string_view>

namespace cq {

// The game's executable name.
inline constexpr std::string_view kGameProcessName = "VALORANT-Win64-Shipping.exe";

// Same length in bytes and equal bytes after folding ASCII A-Z to lower case only.
bool process_names_match(std::string_view a, std::string_view b);

// True when a process with that name runs now (a fresh snapshot on every call).
bool is_running(std::string_view name);

}  // namespace cq
