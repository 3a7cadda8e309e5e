#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cq::http {

// The host of a web address as the URL rules read it for http and https, serialised: an
// "[IPv6]" in brackets, an IPv4 address in dotted decimal (from any of its number forms), or a
// domain in lower-case ASCII (international names through IDNA). None when the text is no
// host. `text` is the raw text between the authority's start and its port or path.
std::optional<std::string> parse_url_host(std::string_view text);

}  // namespace cq::http
