/*
 * Refuses, with the reader's failure text, a leading byte-order mark or any NUL byte, the latter
 * reported at its offset.
 */
#include "json/text_parse_guard.hpp"

#include <fmt/format.h>

namespace cq::json {

std::optional<std::string> text_parser_refusal(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::string("expected value at byte 0");
    }
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fmt::format("malformed JSON at byte {}", nul);
    }
    return std::nullopt;
}

}  // namespace cq::json
