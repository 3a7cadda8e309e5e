#include "capture/engine_command.hpp"

namespace cq {

std::expected<std::shared_ptr<ChildProcess>, std::error_code> engine_command(
    const std::filesystem::path& exe) {
    // The spawn changes into the executable's folder before it looks the executable up, so a
    // relative path (a relative or empty data folder) must be made absolute here, against our
    // own working folder.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(exe, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::filesystem::path dir = absolute.has_parent_path() ? absolute.parent_path() : absolute;
    return ChildProcess::spawn(absolute, {"--portable", "--multi", "--minimize-to-tray"}, dir);
}

}  // namespace cq
