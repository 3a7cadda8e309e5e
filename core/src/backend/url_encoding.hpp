#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cq {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte becomes %XX (upper-case hex). Pairs are joined by "&".
std::string form_urlencode(const QueryPairs& pairs);

// "?" and the encoded pairs, or nothing when there are none.
std::string query_suffix(const QueryPairs& pairs);

// One path segment: every byte outside A-Z a-z 0-9 "-._~" becomes %XX, so the value can never
// add segments, start a query or a fragment.
std::string encode_path_segment(std::string_view segment);

inline constexpr const char* kInvalidAnalysisIdText = "identificador de análisis no válido";

// An analysis id as a path segment; empty, "." and ".." would still change the path.
std::expected<std::string, std::string> analysis_id_segment(std::string_view id);

}  // namespace cq
