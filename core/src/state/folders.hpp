#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace cq {

// Where the program keeps its files. Every routine returns its value or one Spanish error text,
// takes no lock, and reads the environment afresh on each call.

// CORVANTIQUELL_DATA_DIR (used unchanged, even empty) or the roaming data folder; creates nothing.
std::expected<std::filesystem::path, std::string> data_base_dir();
// data base + "Corvantiquell" + "clips", created with its missing parents.
std::expected<std::filesystem::path, std::string> clips_dir();
// CORVANTIQUELL_VIDEO_DIR or the Videos folder, + "Corvantiquell", created with its parents.
std::expected<std::filesystem::path, std::string> video_dir();
// Creates the data folder (0700) and returns the path of session.json in it.
std::expected<std::filesystem::path, std::string> session_file_path();

// Deletes every regular file (links followed for the check) directly in `folder`; returns how
// many went. Subfolders stay; failures are skipped; a missing folder gives 0.
std::uint64_t empty_dir_files(const std::filesystem::path& folder);
// The regular files (links followed for the check) directly in `folder`; none when it cannot
// be read.
std::vector<std::filesystem::path> plain_files_in(const std::filesystem::path& folder);

// Copies the clip into `folder` under its own name, or "stem (n).ext" for the first n >= 2 that
// is free. The target is created exclusively and never through a link, so nothing existing is
// overwritten; a failed copy leaves no file behind. Returns the new file's path.
std::expected<std::filesystem::path, std::string> copy_clip_into_folder(
    const std::filesystem::path& clip, const std::filesystem::path& folder);

// A NUL cannot reach the file system: the kernel would cut the path there.
bool path_has_nul(const std::filesystem::path& p);

// The data folder inside a data base folder.
std::filesystem::path data_folder_in(const std::filesystem::path& data_base);

}  // namespace cq
