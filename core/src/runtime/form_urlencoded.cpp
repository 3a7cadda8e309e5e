#include "runtime/form_urlencoded.hpp"

#include "runtime/percent_encoding.hpp"

#include <string_view>

namespace cq::http {

namespace {

bool stays_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

void append_form_component(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (stays_as_is(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_percent_encoded(out, c);
        }
    }
}

}  // namespace

std::string form_urlencode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        append_form_component(out, key);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

void append_query_pairs(WebUrl& url, const QueryPairs& pairs) {
    if (pairs.empty()) {
        return;
    }
    // An empty query holds no pair, so nothing goes before the new ones.
    std::string& query = url.query ? *url.query : url.query.emplace();
    if (!query.empty()) {
        query.push_back('&');
    }
    query += form_urlencode(pairs);
}

}  // namespace cq::http
