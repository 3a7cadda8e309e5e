#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cq {

// The clip's file name for the report and the form: the path's last ordinary component
// (trailing separators and "." components skipped) when it is valid UTF-8, else "clip.mp4".
std::string clip_name(const std::filesystem::path& path);

// Whether the path's last component has a video extension: the text after its last dot (a
// leading dot alone gives none), valid UTF-8, one of mp4, mov, avi and webm in any case.
bool has_video_extension(const std::filesystem::path& path);

// Whether the path's last component, read as above, ends in the extension of a container that
// OBS records: mkv, mp4, mov, flv, ts, m4v, avi or webm.
bool has_recording_extension(const std::filesystem::path& path);

// The whole path as text, with bytes that are not valid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace cq
