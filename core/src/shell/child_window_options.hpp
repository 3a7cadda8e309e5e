#pragma once

#include "json/json.hpp"

#include <expected>
#include <string>

namespace cq::shell {

struct ChildWindowOptions {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
};

// Reads {label, options: {url, title, width, height}} from the page. Only http and https
// addresses are opened; the label "main" and malformed values are refused with a text.
std::expected<ChildWindowOptions, std::string> parse_child_window_args(const Json& args);

}  // namespace cq::shell
