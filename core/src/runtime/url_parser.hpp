#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cq::http {

// Longer texts are refused: each byte becomes at most three in the serialised address, which
// stays within what the transfer library takes.
inline constexpr std::size_t kMaxUrlTextBytes = 2'000'000;

// An http or https address as the WHATWG URL rules parse it, every part already serialised.
struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string username;
    std::string password;
    std::string host;
    std::optional<std::uint16_t> port;  // none for the scheme's own port
    std::string path;                   // starts with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialise() const;
    // The address without user name and password, the only form a message may show.
    std::string serialise_without_credentials() const;
};

// The whole text read as one address: outer controls and blanks dropped, tabs and line breaks
// dropped, "\" read as "/", missing slashes after the scheme allowed, the host parsed, dot
// segments resolved and what must be percent-encoded encoded. None for a text the rules refuse
// and for any other scheme.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace cq::http
