#pragma once

#include "json/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace cq::shell {

// One call of the page as the bridge script posts it.
struct BridgeCall {
    std::string cmd;
    Json args;  // always an object
};

// Reads one bridge message, {"cmd": text, "args": object, null or absent}, without recursion,
// with the records' depth limit and within the reader's memory bound. Fails with the text the
// page's promise rejects with.
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text);

}  // namespace cq::shell
