#pragma once

#include <string_view>

namespace cq::log {

// Progress lines go to standard output, failures to standard error. Each call writes one
// whole line (a line break is added) and flushes it, so readers of a pipe see it at once. Control
// characters in it are written as escapes (log_line_text.hpp): a peer's text inside a line can
// neither end it nor drive the terminal.
void out(std::string_view line);
void err(std::string_view line);

}  // namespace cq::log
