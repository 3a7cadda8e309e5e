#pragma once

#include <string_view>

namespace cq::shell {

// Name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "cqShell";

// The page's `window.cqShell`: invoke, listen and createWindow. Requests go out as JSON text;
// every answer comes back as JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string_view bridge_script();
// Adds `cqShell.dialog.open` on top of the bridge.
std::string_view dialog_script();
// Seals `window.cqShell` once every page script has added its part.
std::string_view seal_script();
// Body of the function that hands one event to the page; arguments `event` and `payload`
// (the payload as JSON text).
std::string_view deliver_event_body();

}  // namespace cq::shell
