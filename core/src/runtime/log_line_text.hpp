#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cq::log {

// The bytes of a line's text a log line keeps; a peer's text of many MiB stays a few KiB.
inline constexpr std::size_t kLogTextKept = 4096;

// Appends `text` to `line` with every character that could move text written as an escape: C0
// controls and DEL as "\n", "\r", "\t" or "\xNN", C1 controls, the line and paragraph separators
// and the bidirectional controls as "\uXXXX", a byte that is not part of valid UTF-8 as "\xNN",
// and a backslash as "\\", so that a peer's own "\n" cannot read as one. Log lines carry texts
// from OBS, the backend and files: one event stays one line of a few KiB, and neither a terminal
// nor a viewer obeys what a peer wrote. Everything else passes as it is.
//
// At most the first kLogTextKept bytes are written, cut before a character that would cross the
// limit, and then "… (N bytes omitidos)". Only the part kept is read.
void append_log_text(std::string& line, std::string_view text);

// The same for a text of `whole_size` bytes of which `head` is the beginning: at least its first
// kLogTextKept + 3 bytes (enough to tell whether the last character kept is whole), or all of it.
void append_log_text(std::string& line, std::string_view head, std::size_t whole_size);

}  // namespace cq::log
