#pragma once

#include "state/session.hpp"

#include <expected>
#include <optional>
#include <string>

namespace cq {

// The stored sign-in, or nothing for any problem (no folder, no file, not the expected JSON
// object). Nothing is logged and a bad file is left for the next sign-in to replace.
std::optional<Session> load_session();

// Writes session.json compactly. The file is replaced atomically (a private temporary in the
// same folder, then renamed) and is readable by the user alone.
std::expected<void, std::string> save_session(const Session& session);

}  // namespace cq
