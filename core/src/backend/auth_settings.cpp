/*
 * Resolves the authentication service's origin and publishable key from the environment, falling
 * back to values compiled in here.
 */
#include "backend/auth_settings.hpp"

#include "state/utf8_text.hpp"

#include <cstdlib>

namespace cq {

namespace {

constexpr const char* kBuiltInAuthUrl = "https://qvzkrmhtplaxwceodnfj.supabase.co";
constexpr const char* kBuiltInAuthKey = "sb_publishable_Tq4mZr8W-Kd2xLpV9sNc_Hy3JbFe7Ua";

// A variable that is unset or not valid UTF-8 gives the built-in text; nothing is cached, so each
// call sees the current environment.
std::string setting(const char* name, const char* built_in) {
    const char* v = std::getenv(name);
    if (v && is_valid_utf8(v)) {
        return v;
    }
    return built_in;
}

}  // namespace

std::string auth_base_url() {
    return setting("CORVANTIQUELL_AUTH_URL", kBuiltInAuthUrl);
}

std::string auth_publishable_key() {
    return setting("CORVANTIQUELL_AUTH_KEY", kBuiltInAuthKey);
}

}  // namespace cq
