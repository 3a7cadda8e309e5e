#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cq {

// The engine build the packaged folder holds; a copy marked otherwise is rebuilt.
inline constexpr std::string_view ENGINE_VERSION = "32.2.1";
inline constexpr std::uint16_t ENGINE_PORT = 4460;

// The prepared engine copy in the data folder.
struct EngineSetup {
    std::filesystem::path exe_path;
    std::string server_password;
    bool first_run = false;
};

// Reuses the engine copy in `data_base`/Corvantiquell/engine when its marker and password file
// are readable and the marker matches; otherwise builds it again from `packaged` with a new
// password. Blocking file work: run it on the blocking pool.
std::expected<EngineSetup, std::string> prepare_engine(const std::filesystem::path& packaged,
                                                       const std::filesystem::path& data_base);

// Copies a folder tree; links are followed for files and never descended into.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

std::filesystem::path engine_exe_path(const std::filesystem::path& engine_dir);

// The fixed file contents of a rebuilt copy.
std::string engine_global_ini();
std::string engine_websocket_config(std::string_view password);

}  // namespace cq
