#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cq {

// The game-session part of the application state.
struct SessionState {
    std::vector<std::filesystem::path> pending_clips;
    std::optional<std::string> session_id;
    std::uint64_t session_count = 0;
    bool active = false;
};

}  // namespace cq
