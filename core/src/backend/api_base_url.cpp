/*
 * Reads backend settings from the environment, where a variable counts only when set and valid
 * UTF-8; otherwise the base address falls back to the built-in default.
 */
#include "backend/api_base_url.hpp"

#include <cstdlib>

#include "state/utf8_text.hpp"

namespace cq {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string api_base_url() {
    return env_text("CORVANTIQUELL_API_URL").value_or(std::string(kDefaultApiBaseUrl));
}

}  // namespace cq
