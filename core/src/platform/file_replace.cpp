/*
 * Writes a whole file to a temporary beside the target, then renames it into place so the target
 * changes in one step.
 */
#include "platform/file_replace.hpp"

#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cq {

std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode) {
    // A NUL would cut the path short in the kernel, and a path like "dir/" has no file name to
    // build a temporary from.
    if (target.native().find('\0') != std::string::npos || !target.has_filename()) {
        return std::unexpected(EINVAL);
    }
    // For target "a/b.txt" the template is "a/.b.txt.XXXXXX"; mkostemp fills the six X's in place,
    // so tmp then names the created file.
    std::string tmp = target.parent_path() / ("." + target.filename().native() + ".XXXXXX");
    FileHandle file(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (file.get() < 0) {
        return std::unexpected(errno);
    }
    // Closes the descriptor before unlinking the temporary; used for every failure once the file
    // exists.
    auto fail = [&](int e) {
        file = FileHandle();
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    };
    if (::fchmod(file.get(), mode) != 0) {
        return fail(errno);
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    // A failed close may have lost written data: checked, and never retried.
    if (::close(file.release()) != 0) {
        return fail(errno);
    }
    // Being in the same folder keeps rename on one file system, where it swaps the target in one
    // step.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    return {};
}

}  // namespace cq
