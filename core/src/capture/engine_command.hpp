#pragma once

#include "platform/child_process.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace cq {

// Starts the engine with its three options in the executable's own folder; returns as soon as
// the process exists.
std::expected<std::shared_ptr<ChildProcess>, std::error_code> engine_command(
    const std::filesystem::path& exe);

}  // namespace cq
