/*
 * Completes an asynchronous bus call: the caller gets the reply or null, and a cancelled call is
 * reported apart from other failures, whose error is always discarded.
 */
#include "shell/bus_call_reply.hpp"

namespace cq::shell {

BusCallReply finish_bus_call(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    BusCallReply out;
    out.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    out.cancelled =
        out.reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return out;
}

}  // namespace cq::shell
