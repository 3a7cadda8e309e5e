#pragma once

// What the test trays tell an icon they docked, as an XEmbed embedder does.

#include <X11/Xlib.h>

namespace cq::test {

inline constexpr long kXembedEmbeddedNotify = 0;  // XEMBED_EMBEDDED_NOTIFY

// XEMBED_EMBEDDED_NOTIFY from `embedder` to the icon it now holds.
inline void notify_embedded(Display* dpy, Atom xembed, Window icon, Window embedder) {
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kXembedEmbeddedNotify;
    notify.xclient.data.l[3] = static_cast<long>(embedder);
    XSendEvent(dpy, icon, False, NoEventMask, &notify);
}

}  // namespace cq::test
