/*
 * Finds the executable's folder from the /proc/self/exe link, turning a failure into error text.
 */
#include "platform/resource_dir.hpp"

#include "runtime/os_error.hpp"

namespace cq {

std::expected<std::filesystem::path, std::string> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(os_error_text(ec));
    }
    return exe.parent_path();
}

}  // namespace cq
