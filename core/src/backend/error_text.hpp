#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backend/analysis_records.hpp"

namespace cq {

// The code's standard reason phrase from our own table, empty when it has none.
std::string_view http_reason_phrase(std::uint16_t status);

// "404 Not Found"; "499 <unknown status code>" for a code without a phrase.
std::string http_status_text(std::uint16_t status);

// The text of a failed backend answer, given the outcome of reading its body:
// "{code}: {error}", the error alone without a code, or "fallo sin detalle ({status text})".
std::string error_message(std::uint16_t status,
                          const std::expected<ApiErrorBody, std::string>& body);
std::string error_message(std::uint16_t status,
                          const std::expected<SaveAnalysisErrorResponse, std::string>& body);

// The same for the analysis request, whose error body needs both members.
std::string error_text_from_analyze_body(
    std::uint16_t status, const std::expected<AnalyzeErrorResponse, std::string>& body);

}  // namespace cq
