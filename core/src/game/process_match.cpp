/*
 * Compares process names byte by byte, ignoring ASCII case, and checks one name against a fresh
 * list of running processes.
 */
#include "game/process_match.hpp"

#include "platform/process_list.hpp"

namespace cq {

namespace {

char fold_ascii(char c) {
    // Only A-Z are folded, so bytes outside ASCII, such as UTF-8 letters, must match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool process_names_match(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns at the first match; an empty process list gives false.
bool is_running(std::string_view name) {
    for (const auto& n : running_process_names()) {
        if (process_names_match(n, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace cq
