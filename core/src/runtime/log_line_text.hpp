#pragma once

#include <string>
#include <string_view>

namespace cq::log {

// Appends `text` to `line` with every control character written as an escape: C0 controls and
// DEL as "\n", "\r", "\t" or "\xNN", C1 controls as "\u0080" to "\u009f", and a byte that is not
// part of valid UTF-8 as "\xNN". Log lines carry texts from OBS, the backend and files: one event
// stays one line, and a terminal never obeys what a peer wrote. Everything else passes as it is.
void append_log_text(std::string& line, std::string_view text);

}  // namespace cq::log
