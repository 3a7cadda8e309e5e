#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cq {

// A multipart/form-data body around one streamed file: `prefix`, the file's bytes, `suffix`.
struct ClipForm {
    std::string boundary;
    std::string prefix;
    std::string suffix;

    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};

// A fresh random boundary.
std::string random_form_boundary();

// The file name as a quoted-string value: backslash and quote escaped; CR and LF written as
// %0D and %0A so the part header can never be split.
std::string escape_form_filename(std::string_view name);

// The form of the analysis request: the file part "video" (video/mp4), then the text part
// "session_id" when an id is given.
ClipForm clip_form(std::string boundary, std::string_view file_name,
                   const std::optional<std::string>& session_id);

}  // namespace cq
