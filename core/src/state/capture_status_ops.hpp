#pragma once

#include "json/json.hpp"
#include "state/app_state.hpp"
#include "state/capture_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace cq {

// {"connected":…,"last_problem":…} as get_capture_status answers it.
Json write_capture_status(const CaptureStatus& status);

// The three writes of `capture_status`, each one short hold of its lock.
// Replaces the problem text; `connected` keeps its value.
boost::asio::awaitable<void> mark_problem(AppState& state, std::string text);
// Drops the problem text; `connected` keeps its value.
boost::asio::awaitable<void> clear_problem(AppState& state);
// Sets both fields at once.
boost::asio::awaitable<void> set_capture_status(AppState& state, bool connected,
                                                std::optional<std::string> problem);

}  // namespace cq
