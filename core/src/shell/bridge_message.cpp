/*
 * Reads the page's bridge messages into BridgeCall values. The JSON is parsed within depth and
 * size bounds, optionally inside the commands' shared memory count. take_call then checks the
 * message's shape and takes "cmd" and "args".
 */
#include "shell/bridge_message.hpp"

#include "json/bounded_parse.hpp"

#include <fmt/format.h>

namespace cq::shell {

namespace {

constexpr const char* kInvalid = "mensaje del puente no válido";

// The call in a message read within its bounds.
std::expected<BridgeCall, std::string> take_call(
    std::expected<json::BoundedJson, std::string> parsed, HeldShare memory) {
    const std::string invalid = kInvalid;
    // Size is checked first, so an oversized parse is reported with the memory text whatever value
    // it holds.
    if (parsed && parsed->too_large) {
        return std::unexpected(invalid + ": " + json::memory_limit_text());
    }
    if (!parsed || !parsed->value.is_object()) {
        return std::unexpected(invalid);
    }
    // Depth is checked only after the value is known to be an object.
    if (parsed->too_deep) {
        return std::unexpected(invalid + ": " + json::nesting_limit_text());
    }
    Json& msg = parsed->value;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        return std::unexpected(invalid);
    }
    BridgeCall call{cmd->get<std::string>(), Json::object(), std::move(memory)};
    // Moved out, never copied: the arguments are the page's data.
    if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
        call.args = std::move(*args);
    }
    if (!call.args.is_object()) {
        return std::unexpected(
            fmt::format("argumentos no válidos para {}: se esperaba un objeto", call.cmd));
    }
    return call;
}

}  // namespace

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text) {
    return take_call(json::parse_json_bounded(text), HeldShare());
}

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text,
                                                           CommandMemory& memory) {
    auto read = memory.read(text);
    if (!read) {
        // A read error goes through take_call so that it gives the generic invalid text.
        return take_call(std::unexpected(std::move(read.error())), HeldShare());
    }
    if (read->no_room) {
        return std::unexpected(std::string("mensaje del puente rechazado: ") +
                               commands_memory_text());
    }
    // The share moves into the call, so it is held for as long as the call lives.
    return take_call(std::move(read->parsed), std::move(read->memory));
}

}  // namespace cq::shell
