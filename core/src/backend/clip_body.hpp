#pragma once

#include "backend/http_client.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace cq {

// "no se pudo leer el clip {path}: {cause}"
std::string clip_read_error(const std::filesystem::path& path, std::string_view cause);

// Opens the clip and gives a body that streams `prefix`, the file's bytes in chunks and
// `suffix`, its length known up front. Open and size failures, and read failures during the
// transfer, give the clip's read-error text.
std::expected<http::BodySource, std::string> open_clip_body(const std::filesystem::path& path,
                                                            std::string prefix, std::string suffix);

}  // namespace cq
