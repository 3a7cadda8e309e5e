#pragma once

#include <optional>
#include <string>

namespace cq {

// The analysis part of a clip's report entry.
struct ClipAnalysis {
    std::string primary_error;
    std::string error_name;
    std::string block;
    std::optional<std::string> save_warning;

    bool operator==(const ClipAnalysis&) const = default;
};

// One clip's result for the page: exactly one of `analysis` and `error` is set.
struct ClipReportEntry {
    std::string clip_name;
    std::optional<ClipAnalysis> analysis;
    std::optional<std::string> error;

    bool operator==(const ClipReportEntry&) const = default;
};

}  // namespace cq
