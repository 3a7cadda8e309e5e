#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace cq {

// The application's resource folder: the folder of the running executable.
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace cq
