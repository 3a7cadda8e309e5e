#pragma once

#include <string_view>

#include <fmt/core.h>

namespace cq::log {

// Progress lines go to standard output, failures to standard error. Each call writes one
// whole line (a line break is added) and flushes it, so readers of a pipe see it at once. Control
// characters in it are written as escapes and a line keeps only its first few KiB
// (log_line_text.hpp): a peer's text inside a line can neither end it, nor drive the terminal,
// nor make it megabytes long.
void out(std::string_view line);
void err(std::string_view line);

// The same for a line still to be formatted: it is formatted only as far as a log line keeps, so
// an argument of many MiB is never copied whole into it.
void vout(fmt::string_view format, fmt::format_args args);
void verr(fmt::string_view format, fmt::format_args args);

template <class... Args>
requires(sizeof...(Args) > 0) void out(fmt::format_string<Args...> format, Args&&... args) {
    vout(format, fmt::make_format_args(args...));
}

template <class... Args>
requires(sizeof...(Args) > 0) void err(fmt::format_string<Args...> format, Args&&... args) {
    verr(format, fmt::make_format_args(args...));
}

}  // namespace cq::log
