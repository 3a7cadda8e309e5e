#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cq {

// obs-record-dir.txt in the data folder: the recording folder the user's own OBS had before the
// program pointed it at the clips folder. Each routine takes the data base folder.

// The trimmed text, or nothing when the file is unreadable, not UTF-8, blank or longer than any
// path.
std::optional<std::string> load_original_record_dir(const std::filesystem::path& data_base);
// Deletes the file; any failure is ignored.
void forget_original_record_dir(const std::filesystem::path& data_base);
// Writes `record_dir` (no newline), unless it is the clips folder itself: then the stored value
// must survive and the call is refused.
std::expected<void, std::string> save_original_record_dir(const std::filesystem::path& data_base,
                                                          const std::filesystem::path& clips,
                                                          std::string_view record_dir);

// Path equality by components: "a/b/" equals "a/b", "a//b" and "a/./b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace cq
