/*
 * Parses, prints and orders semantic versions, and checks them against ranges built from a major
 * number. Parsing peels the text from the right: build metadata after the first '+', then the
 * pre-release after the first '-' of what remains, then exactly three dot-separated numbers.
 * compare orders by major, minor and patch, then by the pre-release through compare_pre, and never
 * reads build. VersionRequirement holds a lower bound and an optional exclusive upper bound, made
 * by at_least or caret; matches turns away any pre-release before comparing.
 */
#include "capture/semver.hpp"

#include <charconv>
#include <vector>

namespace cq {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Refuses empty text, non-digits and a leading zero ("07"), but keeps a lone "0".
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number above the uint64 range, such as 20 nines, fails here with result_out_of_range.
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Empty parts are kept: "1..2" gives {"1", "", "2"} and "" gives {""}. This lets callers refuse
// empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// Empty text fails, because split_dots yields one empty part. So "1.2.3-" and "1.2.3+" are
// refused.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (auto id : split_dots(s)) {
        if (id.empty()) {
            return false;
        }
        for (char c : id) {
            if (!is_ident_char(c)) {
                return false;
            }
        }
        if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
            return false;
        }
    }
    return true;
}

int compare_pre(std::string_view a, std::string_view b) {
    // A version without pre-release ranks above one with it.
    if (a.empty() || b.empty()) {
        // Equal when both are empty; otherwise the empty side ranks higher, so 1.0.0 sorts above
        // 1.0.0-rc.
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    }
    auto pa = split_dots(a);
    auto pb = split_dots(b);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_digits(pa[i]);
        bool nb = is_digits(pb[i]);
        if (na && nb) {
            // Same digit count compares as text; more digits is larger (no leading zeros).
            if (pa[i].size() != pb[i].size()) {
                // For example, "9" against "10" gives -1 because 1 digit is fewer than 2.
                return pa[i].size() < pb[i].size() ? -1 : 1;
            }
            if (int c = pa[i].compare(pb[i]); c != 0) {
                return c < 0 ? -1 : 1;
            }
        } else if (na != nb) {
            // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
            return na ? -1 : 1;
        } else if (int c = pa[i].compare(pb[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (pa.size() == pb.size()) {
        return 0;
    }
    // Equal up to the shorter list, so the longer one wins: "alpha" < "alpha.1".
    return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        if (!valid_identifiers(build, false)) {
            return std::nullopt;
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // The '-' is searched after the build has been cut off, so a '-' inside build metadata is not
    // taken as a pre-release start. Later '-' characters stay in the pre-release: "1.2.3-rc-1"
    // gives pre "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        if (!valid_identifiers(pre, true)) {
            return std::nullopt;
        }
        v.pre = std::string(pre);
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) {
        return std::nullopt;
    }
    auto ma = parse_number(core[0]);
    auto mi = parse_number(core[1]);
    auto pa = parse_number(core[2]);
    if (!ma || !mi || !pa) {
        return std::nullopt;
    }
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) {
        s += "-" + pre;
    }
    if (!build.empty()) {
        s += "+" + build;
    }
    return s;
}

int compare(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) {
        return a.major < b.major ? -1 : 1;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor ? -1 : 1;
    }
    if (a.patch != b.patch) {
        return a.patch < b.patch ? -1 : 1;
    }
    return compare_pre(a.pre, b.pre);
}

VersionRequirement VersionRequirement::at_least(std::uint64_t major) {
    return {">=" + std::to_string(major), SemVer{major, 0, 0, {}, {}}, std::nullopt};
}

VersionRequirement VersionRequirement::caret(std::uint64_t major) {
    // caret(5) covers [5.0.0, 6.0.0): 5.9.2 matches, and 6.0.0 does not.
    return {"^" + std::to_string(major), SemVer{major, 0, 0, {}, {}},
            SemVer{major + 1, 0, 0, {}, {}}};
}

bool VersionRequirement::matches(const SemVer& v) const {
    if (!v.pre.empty()) {
        return false;
    }
    if (compare(v, minimum) < 0) {
        return false;
    }
    return !below || compare(v, *below) < 0;
}

}  // namespace cq
