#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cq {

// A semantic version as SemVer 2.0.0 writes it: major.minor.patch[-pre][+build].
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // without the '-'; empty when none
    std::string build;  // without the '+'; empty when none

    // Strict: no leading zeros in numbers, no empty identifiers, nothing around the text.
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence order: negative, zero or positive. Build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

// A range [minimum, below) of release versions, with the text used in messages (">=30", "^5").
// A pre-release version never satisfies it.
struct VersionRequirement {
    std::string text;
    SemVer minimum;
    std::optional<SemVer> below;

    static VersionRequirement at_least(std::uint64_t major);  // ">=N"
    static VersionRequirement caret(std::uint64_t major);     // "^N"
    bool matches(const SemVer& v) const;
};

}  // namespace cq
