/*
 * Checks event requests from pages. The event name must be 1 to 256 ASCII letters, digits, '-',
 * '/', ':' or '_'. A target label is taken when one is asked for, and the payload is turned back
 * into compact JSON text.
 */
#include "shell/event_args.hpp"

#include <glib.h>

namespace cq::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (unsigned char c : name) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') {
            return false;
        }
    }
    return true;
}

std::expected<PageEvent, std::string> parse_page_event(const Json& args, bool with_target) {
    PageEvent e;
    if (!args.contains("event") || !args["event"].is_string() ||
        !valid_event_name(args["event"].get<std::string>())) {
        return std::unexpected(std::string("nombre de evento no válido"));
    }
    e.event = args["event"].get<std::string>();
    if (with_target) {
        // The target may be a plain string or an object with a label, so both "w2" and
        // {"label":"w2"} give "w2". Anything else, or an empty string, is refused.
        const Json target = args.contains("target") ? args["target"] : Json();
        const Json label =
            target.is_object() && target.contains("label") ? target["label"] : target;
        if (!label.is_string() || label.get<std::string>().empty()) {
            return std::unexpected(std::string("falta la ventana de destino del evento"));
        }
        e.target = label.get<std::string>();
    }
    const Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    // A missing payload becomes the text null. Invalid UTF-8 inside strings is replaced rather
    // than thrown.
    e.payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    return e;
}

}  // namespace cq::shell
