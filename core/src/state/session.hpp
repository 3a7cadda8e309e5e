#pragma once

#include <string>

namespace cq {

// The signed-in user's tokens, as kept in session.json.
struct Session {
    std::string access_token;
    std::string refresh_token;

    bool operator==(const Session&) const = default;
};

}  // namespace cq
