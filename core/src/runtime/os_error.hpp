#pragma once

#include <string>
#include <system_error>

namespace cq {

// The platform's message for a system error followed by " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

}  // namespace cq
