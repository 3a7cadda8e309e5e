#include "capture/engine_command.hpp"

namespace cq {

std::expected<std::shared_ptr<ChildProcess>, std::error_code> engine_command(
    const std::filesystem::path& exe) {
    std::filesystem::path dir = exe.has_parent_path() ? exe.parent_path() : exe;
    return ChildProcess::spawn(exe, {"--portable", "--multi", "--minimize-to-tray"}, dir);
}

}  // namespace cq
