#pragma once

#include "runtime/http_client.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace cq {

// Where the clip's path comes from, and so how far it is trusted.
enum class ClipOrigin {
    // Picked by the user and already checked as a video file by name.
    Chosen,
    // Named by OBS as its saved replay: checked here, on the opened file, before anything is
    // read.
    Saved,
};

// "no se pudo leer el clip {path}: {cause}"
std::string clip_read_error(const std::filesystem::path& path, std::string_view cause);

// "el clip guardado no es un vídeo válido: {path}"
std::string invalid_saved_clip_text(const std::filesystem::path& path);

// Opens the clip and gives a body that streams `prefix`, the file's bytes in chunks and
// `suffix`, its length known up front. No open blocks (FIFOs, devices), and only a regular file
// is read. Open and size failures, and read failures during the transfer, give the clip's
// read-error text. A saved replay must also be named as a recording and be no link: any
// failure to open it as such gives `invalid_saved_clip_text`.
std::expected<http::BodySource, std::string> open_clip_body(const std::filesystem::path& path,
                                                            std::string prefix, std::string suffix,
                                                            ClipOrigin origin = ClipOrigin::Chosen);

}  // namespace cq
