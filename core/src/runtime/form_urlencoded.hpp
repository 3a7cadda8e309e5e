#pragma once

#include "runtime/url_parser.hpp"

#include <string>
#include <utility>
#include <vector>

namespace cq::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte becomes %XX (upper-case hex). Pairs are joined by "&".
std::string form_urlencode(const QueryPairs& pairs);

// The pairs added to the address's query, after "&" when the query already holds something;
// an address without a query gets one, the fragment stays as it is. No pairs change nothing.
void append_query_pairs(WebUrl& url, const QueryPairs& pairs);

}  // namespace cq::http
