#pragma once

#include "runtime/form_urlencoded.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace cq {

using http::QueryPairs;

// One path segment: every byte outside A-Z a-z 0-9 "-._~" becomes %XX, so the value can never
// add segments, start a query or a fragment.
std::string encode_path_segment(std::string_view segment);

inline constexpr const char* kInvalidAnalysisIdText = "identificador de análisis no válido";

// An analysis id as a path segment; empty, "." and ".." would still change the path.
std::expected<std::string, std::string> analysis_id_segment(std::string_view id);

}  // namespace cq
