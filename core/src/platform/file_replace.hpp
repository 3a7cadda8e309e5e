#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace cq {

// Creates or replaces `target` whole with `bytes`: written to a private temporary in the same
// folder, given `mode`, flushed, then renamed over the target. Whatever the target was (a link,
// a FIFO, a device) is replaced, never written through or waited on, and a reader sees the old
// file or the new one, never a part. Fails with an errno value; the temporary never outlives a
// failure.
std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode);

}  // namespace cq
