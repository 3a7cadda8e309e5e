/*
 * Turns the host part of a URL into its canonical text, or nullopt on any failure. Text in
 * brackets is parsed as eight IPv6 pieces and written back in brackets with its longest zero run
 * compressed. Any other host is percent-decoded, then converted label by label: plain ASCII labels
 * are lower-cased, and the rest go through libidn2. The joined result is checked for forbidden
 * characters. When its last label is a number, the whole host must then parse as an IPv4 address
 * and is rewritten in dotted decimal.
 */
#include "runtime/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace cq::http {
namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

// Returns -1 for a non-hex character, so callers use it both as a test and as the digit's value.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Always returns at least one part. A trailing dot yields an empty last part: "1.2." gives
// {"1","2",""}, and "" gives {""}.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// Any value above this fails every IPv4 check, so larger numbers need not be told apart.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 33;

// One part of an IPv4 address: decimal, "0x" hex or "0" octal; an empty part is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // "0x" with nothing after it reads as 0, because the loop sees no digits. A lone "0" stays
    // decimal, and "08" fails because 8 is not below radix 8.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (unsigned char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        // Clamping at every step keeps value * radix within 64 bits, since 2^33 * 16 + 15 still
        // fits.
        value = std::min(value * radix + digit, kNumberCap);
    }
    return value;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    // A single trailing dot is ignored, so "a.1." ends in "1". A host that is only empty yields
    // false.
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // All digits counts even when the label is no valid number. "09" fails octal, so parse_ipv4
    // then rejects the host rather than let it pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    // More than four parts fail.
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers.push_back(*n);
    }
    const std::uint64_t last = numbers.back();
    numbers.pop_back();
    // The last number fills every byte the earlier parts leave. With two parts it must be below
    // 2^24, and with one below 2^32, which the 2^33 cap always exceeds.
    if (std::any_of(numbers.begin(), numbers.end(), [](auto n) { return n > 255; }) ||
        last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = last;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// `compress` records the piece index where "::" stood. Pieces written after it are moved to the
// end once parsing is done.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
    };
    // A leading colon must be "::". For "::1", piece and compress become 1 and the 1 is stored in
    // address[1].
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // A ninth piece fails.
        if (piece == 8) {
            return std::nullopt;
        }
        // A second "::" fails.
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits. A fifth leaves p on a character that is neither ':' nor '.',
        // which fails below.
        while (length < 4 && at(p) != -1 && hex_value(at(p)) >= 0) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6) {
                return std::nullopt;
            }
            // The digits just read as hex are read again from their start as decimal.
            p -= length;
            int numbers_seen = 0;
            while (at(p) != -1) {
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) {
                        return std::nullopt;
                    }
                    ++p;
                }
                if (at(p) == -1 || !is_digit(at(p))) {
                    return std::nullopt;
                }
                std::optional<unsigned> part;
                while (at(p) != -1 && is_digit(at(p))) {
                    unsigned digit = at(p) - '0';
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return std::nullopt;
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                // Two numbers fill each piece: "1.2" gives 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end fails.
            if (at(p) == -1) {
                return std::nullopt;
            }
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // The pieces after "::" are swapped to the end. For "::1", swaps is 1, so address[7] and
    // address[1] trade places, giving 0:…:0:1.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // `best` starts at 1, so only runs of two or more zeros are compressed. The strict > keeps the
    // first of equal runs. For 1,0,0,2,0,0,0,3 the run at 4 wins, giving "[1:0:0:2::3]".
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) {
            ++run;
        }
        if (run > best) {
            best = run;
            compress = i;
        }
        i += std::max<std::size_t>(run, 1);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // At index 0 both colons are written here. Elsewhere the previous piece has already
            // written one: "[::1]", "[1::]".
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        // An escape needs two hex digits, and anything else stays literal. "%41" gives 'A', which
        // is lower-cased later, and "%2F" gives '/', which the forbidden check then rejects.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool is_forbidden_in_domain(unsigned char c) {
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    // C0 controls, DEL and the listed punctuation.
    return c <= 0x1F || c == 0x7F ||
           kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The full stop and the three forms that the IDNA mapping reads as one.
constexpr std::array<std::string_view, 4> kLabelSeparators = {".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                                              "\xEF\xBD\xA1"};

// Each separator, whatever its byte length, ends one label, and empty labels are kept.
// domain_to_ascii joins the labels again with '.'.
std::vector<std::string_view> split_labels(std::string_view domain) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (std::size_t p = 0; p < domain.size();) {
        auto separator =
            std::find_if(kLabelSeparators.begin(), kLabelSeparators.end(),
                         [&](std::string_view s) { return domain.substr(p).starts_with(s); });
        if (separator == kLabelSeparators.end()) {
            ++p;
            continue;
        }
        labels.push_back(domain.substr(start, p - start));
        p += separator->size();
        start = p;
    }
    labels.push_back(domain.substr(start));
    return labels;
}

char ascii_lower(unsigned char c) {
    // Only 'A' to 'Z' change. Bytes of 0x80 and up pass unchanged.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

bool is_ace_label(std::string_view label) {
    // Only the x and n ignore case, and the hyphens must match exactly. Such ASCII labels are sent
    // through IDNA to be validated.
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

struct Idn2Deleter {
    // The string libidn2 allocated is released with libidn2's own free.
    void operator()(char* s) const { idn2_free(s); }
};

// A non-ASCII or punycode label through IDNA, with the library's own stricter checks.
std::optional<std::string> label_to_ascii(std::string_view label) {
    // The library reads a C string: a NUL inside would cut the label short.
    if (label.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string text(label);
    char* raw = nullptr;
    // Any result other than IDN2_OK rejects the label, and with it the whole host.
    if (idn2_to_ascii_8z(text.c_str(), &raw, IDN2_NONTRANSITIONAL) != IDN2_OK) {
        return std::nullopt;
    }
    std::unique_ptr<char, Idn2Deleter> out(raw);
    return std::string(out.get());
}

// Label by label, so that a plain ASCII label keeps the URL rules (lower case, no checks on
// hyphens or length) whatever stands beside it; only the labels that need IDNA go to libidn2.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string ascii;
    ascii.reserve(domain.size());
    bool first = true;
    for (auto label : split_labels(domain)) {
        if (!first) {
            ascii.push_back('.');
        }
        first = false;
        const bool plain =
            std::all_of(label.begin(), label.end(), [](unsigned char c) { return c < 0x80; });
        if (plain && !is_ace_label(label)) {
            std::transform(label.begin(), label.end(), std::back_inserter(ascii),
                           [](unsigned char c) { return ascii_lower(c); });
            continue;
        }
        auto converted = label_to_ascii(label);
        if (!converted) {
            return std::nullopt;
        }
        ascii += *converted;
    }
    // The check runs on the joined result, so forbidden bytes from percent-decoding or from IDNA
    // output reject the whole host.
    if (ascii.empty() || std::any_of(ascii.begin(), ascii.end(),
                                     [](unsigned char c) { return is_forbidden_in_domain(c); })) {
        return std::nullopt;
    }
    return ascii;
}

}  // namespace

std::optional<std::string> parse_url_host(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.front() == '[') {
        // "[]" passes this check, but its empty text then fails in parse_ipv6, which sees neither
        // pieces nor "::".
        if (text.size() < 2 || text.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(text.substr(1, text.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialise_ipv6(*address);
    }
    // Decoding comes first, so an escaped byte is treated exactly like a literal one.
    auto ascii = domain_to_ascii(percent_decode(text));
    if (!ascii) {
        return std::nullopt;
    }
    // The number test runs on the ASCII result, so separators mapped to '.' also count as dots for
    // IPv4.
    if (ends_in_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

}  // namespace cq::http
