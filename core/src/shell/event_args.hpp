#pragma once

#include "json/json.hpp"

#include <expected>
#include <optional>
#include <string>

namespace cq::shell {

// One event that a page asks the shell to pass on: `emit` to every page, `emit_to` to the
// pages of the windows whose label is `target`.
struct PageEvent {
    std::optional<std::string> target;
    std::string event;
    std::string payload_json;
};

// Reads {event, payload} (and `target`, a label or {label}, when `with_target`).
std::expected<PageEvent, std::string> parse_page_event(const Json& args, bool with_target);

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace cq::shell
