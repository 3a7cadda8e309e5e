#pragma once

#include <string_view>

namespace cq::log {

// Progress lines go to standard output, failures to standard error. Each call writes one
// whole line (a line break is added) and flushes it, so readers of a pipe see it at once.
void out(std::string_view line);
void err(std::string_view line);

}  // namespace cq::log
