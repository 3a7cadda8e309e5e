#pragma once

#include <string>

namespace cq {

// The authentication service's origin: CORVANTIQUELL_AUTH_URL when set and valid UTF-8, else
// the built-in origin. Read anew at every call.
std::string auth_base_url();

// The service's publishable key: CORVANTIQUELL_AUTH_KEY when set and valid UTF-8, else the
// built-in key. Read anew at every call.
std::string auth_publishable_key();

}  // namespace cq
