/*
 * Parses an http or https address in one pass of a state machine over the cleaned text, filling a
 * WebUrl part by part, and serialises it back. Each state reads one character or the end marker,
 * may keep characters in a shared buffer, and passes control on. Stepping the index back replays a
 * character in the next state. The Authority state rewinds over its buffer so the Host state reads
 * the host from where the user information ended. Encoding uses a nested set per part, the host
 * goes to parse_url_host, and dot segments fold into the path as each segment closes.
 */
#include "runtime/url_parser.hpp"

#include "runtime/percent_encoding.hpp"
#include "runtime/url_host.hpp"

namespace cq::http {
namespace {

// Marks the position just past the last character. The loop visits it once, so states that hold a
// buffer can flush it.
constexpr int kEnd = -1;

// States only ever move to later ones in this order; the Authority state's rewind makes the Host
// state re-read text rather than going back.
enum class State {
    SchemeStart,
    Scheme,
    AuthoritySlashes,
    IgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

// The percent-encode sets of the parts, each the one before it plus a few characters.
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII, 0x7F and every non-ASCII byte among them, are encoded in every
// set; the rest only when the part's list names them. For example, '`' is encoded in a path and a
// fragment but kept in a query.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    auto any_of = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::Fragment:
            return any_of(" \"<>`");
        case EncodeSet::Query:
            return any_of(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any_of(" \"#<>'");
        case EncodeSet::Path:
            return any_of(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (needs_encoding(c, set)) {
        append_percent_encoded(out, c);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Lowers ASCII capitals only, so non-ASCII bytes pass unchanged whatever the locale.
char lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Where the authority, the host and the port end in an http or https address.
bool ends_authority(int c) {
    return c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// "%2e" is matched in any case, so "%2E" counts as a single dot too.
bool is_single_dot(std::string_view segment) {
    return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    // The four spellings of "..", with either dot percent-encoded and the hex letter in any case.
    for (std::string_view form : {"..", ".%2e", "%2e.", "%2e%2e"}) {
        if (equals_ignoring_case(segment, form)) {
            return true;
        }
    }
    return false;
}

std::uint16_t default_port(std::string_view scheme) {
    // Only reached with http or https, so anything but https gets 80.
    return scheme == "https" ? 443 : 80;
}

// Outer C0 controls and blanks go, and so does every tab and line break inside.
std::string cleaned(std::string_view text) {
    // Trims every byte at or below 0x20 at both ends, which covers the C0 controls and space;
    // bytes above 0x7E stay.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    // Inner tabs and line breaks go even in the middle of a host: "ex\tample.com" becomes
    // "example.com".
    for (char c : text) {
        if (c != '\t' && c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

std::string serialised(const WebUrl& url, bool with_credentials) {
    std::string out = url.scheme + "://";
    if (with_credentials && (!url.username.empty() || !url.password.empty())) {
        out += url.username;
        if (!url.password.empty()) {
            out += ':';
            out += url.password;
        }
        out += '@';
    }
    out += url.host;
    if (url.port) {
        out += ':';
        out += std::to_string(*url.port);
    }
    out += url.path;
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

}  // namespace

std::string WebUrl::serialise() const {
    return serialised(*this, true);
}

// Drops the user name, the password and their '@' together.
std::string WebUrl::serialise_without_credentials() const {
    return serialised(*this, false);
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
    // The bound applies to the raw text, before cleaning.
    if (text.size() > kMaxUrlTextBytes) {
        return std::nullopt;
    }
    const std::string input = cleaned(text);
    const std::size_t n = input.size();
    WebUrl url;
    State state = State::SchemeStart;
    std::string buffer;
    // at_sign_seen records that an '@' has closed user information; password_token_seen stays set
    // across later '@'s once the first ':' switched to the password; inside_brackets covers an
    // IPv6 "[...]", where ':' is not the port separator.
    bool at_sign_seen = false;
    bool password_token_seen = false;
    bool inside_brackets = false;

    // One pass over the text; "--p" hands the same character to the next state.
    for (std::size_t p = 0; p <= n; ++p) {
        // c is a byte from 0 to 255 or kEnd, so tests against kEnd never match a real byte.
        const int c = p < n ? static_cast<unsigned char>(input[p]) : kEnd;
        switch (state) {
            case State::SchemeStart:
                // Empty text reaches here with kEnd and fails.
                if (!is_alpha(c)) {
                    return std::nullopt;
                }
                buffer.push_back(lower(c));
                state = State::Scheme;
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':' && (buffer == "http" || buffer == "https")) {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    state = State::AuthoritySlashes;
                } else {
                    return std::nullopt;
                }
                break;
            case State::AuthoritySlashes:
                state = State::IgnoreSlashes;
                // Skips a "//" pair and replays anything else, so "http:example.com" and
                // "http:/example.com" still reach the host.
                if (c == '/' && p + 1 < n && input[p + 1] == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::IgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) {
                        buffer.insert(0, "%40");
                    }
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first ':' splits the two; any later ':' is percent-encoded into
                        // the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (ends_authority(c)) {
                    if (at_sign_seen && buffer.empty()) {
                        return std::nullopt;
                    }
                    // The host is read again from where the user information ended.
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Host:
                // A ':' inside brackets is part of an IPv6 address: in "[::1]:8080" the host ends
                // only at the ':' after ']'.
                if ((c == ':' && !inside_brackets) || ends_authority(c)) {
                    if (buffer.empty()) {
                        return std::nullopt;
                    }
                    auto host = parse_url_host(buffer);
                    if (!host) {
                        return std::nullopt;
                    }
                    url.host = std::move(*host);
                    buffer.clear();
                    if (c == ':') {
                        state = State::Port;
                    } else {
                        state = State::PathStart;
                        // A '/', '\', '?', '#' or the end is replayed so that PathStart sees it.
                        --p;
                    }
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (ends_authority(c)) {
                    if (!buffer.empty()) {
                        // The overflow test runs after each digit, so leading zeros never overflow
                        // and "65536" fails at its last digit. "0080" equals the http default and
                        // is dropped.
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            if (value > 65535) {
                                return std::nullopt;
                            }
                        }
                        if (value != default_port(url.scheme)) {
                            url.port = static_cast<std::uint16_t>(value);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;
            case State::PathStart:
                state = State::Path;
                if (c != '/' && c != '\\') {
                    --p;
                }
                break;
            case State::Path:
                // Each segment is added when its terminator arrives: '/' and '\' go on with the
                // path, while '?' and '#' end it after this last segment.
                if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const bool slash = c == '/' || c == '\\';
                    if (is_double_dot(buffer)) {
                        // ".." drops the last "/segment"; on an empty path rfind gives npos and
                        // min turns that into erasing nothing. For "/a/b/..", "b" closed by '/'
                        // gives "/a/b", then ".." at the end cuts it to "/a" and adds '/' for
                        // "/a/".
                        url.path.erase(std::min(url.path.rfind('/'), url.path.size()));
                        if (!slash) {
                            url.path += '/';
                        }
                    } else if (is_single_dot(buffer)) {
                        // "." adds nothing before a slash and leaves a trailing '/' at the end, so
                        // "/a/." becomes "/a/".
                        if (!slash) {
                            url.path += '/';
                        }
                    } else {
                        url.path += '/';
                        url.path += buffer;
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // Segment bytes are encoded as they arrive, so the dot tests see "%2e" as
                    // typed; a literal '.' is never encoded.
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::Query:
                // The query is kept raw and encoded in one pass when it closes. '\' and '?' stay,
                // and '\'' is encoded, unlike in the plain Query set.
                if (c == '#' || c == kEnd) {
                    for (unsigned char b : buffer) {
                        append_encoded(*url.query, b, EncodeSet::SpecialQuery);
                    }
                    buffer.clear();
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Fragment:
                // Everything up to the end, further '#' included, is fragment text; kEnd adds
                // nothing.
                if (c != kEnd) {
                    append_encoded(*url.fragment, static_cast<unsigned char>(c),
                                   EncodeSet::Fragment);
                }
                break;
        }
    }
    return url;
}

}  // namespace cq::http
