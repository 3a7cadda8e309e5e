#include "shell/bridge_message.hpp"

#include "json/bounded_parse.hpp"

#include <fmt/format.h>

namespace cq::shell {

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text) {
    const std::string invalid = "mensaje del puente no válido";
    auto parsed = json::parse_json_bounded(text);
    if (parsed && parsed->too_large) {
        return std::unexpected(invalid + ": " + json::memory_limit_text());
    }
    if (!parsed || !parsed->value.is_object()) {
        return std::unexpected(invalid);
    }
    if (parsed->too_deep) {
        return std::unexpected(invalid + ": " + json::nesting_limit_text());
    }
    Json& msg = parsed->value;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        return std::unexpected(invalid);
    }
    BridgeCall call{cmd->get<std::string>(), Json::object()};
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

}  // namespace cq::shell
