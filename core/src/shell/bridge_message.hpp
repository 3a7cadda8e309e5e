#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"
#include "state/command_memory.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace cq::shell {

// One call of the page as the bridge script posts it.
struct BridgeCall {
    std::string cmd;
    Json args;  // always an object
    // What the message's value holds in the commands' shared count, when it was read there.
    HeldShare memory;
};

// Reads one bridge message, {"cmd": text, "args": object, null or absent}, without recursion,
// with the records' depth limit and within the reader's memory bound. Fails with the text the
// page's promise rejects with.
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text);

// The same within what the commands in flight leave of their shared bound: "mensaje del puente
// rechazado: las órdenes en curso ya ocupan demasiada memoria" when that is too little.
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text,
                                                           CommandMemory& memory);

}  // namespace cq::shell
