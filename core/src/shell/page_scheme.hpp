#pragma once

#include "shell/embedded_files.hpp"

#include <string>
#include <string_view>

namespace cq::shell {

class ShellApp;

// The content type a file's extension implies; module scripts need a JavaScript type.
std::string_view content_type_for(std::string_view path);

// Serves corvantiquell://localhost/<key> to the main view from the page table. Anything not in
// the table, another host or another view gets "not found"; nothing is ever read from disk.
void register_app_scheme(ShellApp& app);

}  // namespace cq::shell
