#pragma once

#include <gio/gio.h>

namespace cq::shell {

// The outcome of an asynchronous bus call whose failure only means "no answer".
struct BusCallReply {
    // The reply, owned by the caller; null when the call failed.
    GVariant* reply = nullptr;
    // The call was cancelled: whoever made it may be gone, so nothing of it may be touched.
    bool cancelled = false;
};

BusCallReply finish_bus_call(GObject* source, GAsyncResult* result);

}  // namespace cq::shell
