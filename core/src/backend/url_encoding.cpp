/*
 * Percent-encodes values placed in URL paths, keeping only the unreserved characters, and rejects
 * analysis ids that would still alter the path once encoded.
 */
#include "backend/url_encoding.hpp"

#include "runtime/percent_encoding.hpp"

namespace cq {

namespace {

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    // Reading bytes as unsigned char makes every byte of a multibyte UTF-8 character its own %XX
    // escape, and "/" or "?" become escapes too.
    for (unsigned char c : segment) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            append_percent_encoded(out, c);
        }
    }
    return out;
}

std::expected<std::string, std::string> analysis_id_segment(std::string_view id) {
    // "." is unreserved, so these values would pass encoding unchanged and still leave an empty
    // segment or step through the path.
    if (id.empty() || id == "." || id == "..") {
        return std::unexpected(std::string(kInvalidAnalysisIdText));
    }
    return encode_path_segment(id);
}

}  // namespace cq
