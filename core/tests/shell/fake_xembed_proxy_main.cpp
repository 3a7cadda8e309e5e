// A stand-in for a desktop's proxy from XEmbed icons to StatusNotifier items, for the tray tests.
// It owns the XEmbed tray selection of the X server in $DISPLAY and docks every icon in a
// container window of its own, a top-level one that is fully transparent since the icon is shown
// elsewhere; each docked icon is published again as a StatusNotifier item from a bus connection
// of its own on $DBUS_SESSION_BUS_ADDRESS, registered with the watcher there. The item goes when
// its icon leaves.
//
// Prints "[proxy] ready" once it owns the selection, "[proxy] docked <window>" for every icon it
// docks, "[proxy] item <bus name>" once the icon's item is registered (or
// "[proxy] unregistered <bus name>: <why>"), and "[proxy] undocked <window>" when the icon leaves.
// Ends when stdin closes.

#include "xembed_dock.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kIconSize = 32;
constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
  </interface>
</node>)xml";

void say(const std::string& line) {
    std::printf("[proxy] %s\n", line.c_str());
    std::fflush(stdout);
}

// One icon's item on a bus connection of its own; the connection's end takes the item off the
// watcher's list.
class Item {
  public:
    explicit Item(Window icon) : id_(std::to_string(icon)) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (bus_ == nullptr) {
            say(std::string("unregistered ?: ") + error->message);
            g_clear_error(&error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        static const GDBusInterfaceVTable vtable{nullptr, &property, nullptr, {}};
        object_ = g_dbus_connection_register_object(
            bus_, "/StatusNotifierItem", node_->interfaces[0], &vtable, this, nullptr, nullptr);
        const std::string name = g_dbus_connection_get_unique_name(bus_);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
            g_variant_new("(s)", "/StatusNotifierItem"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            5000, nullptr, &error);
        if (reply == nullptr) {
            say("unregistered " + name + ": " + error->message);
            g_clear_error(&error);
            return;
        }
        g_variant_unref(reply);
        say("item " + name);
    }
    ~Item() {
        // A panel's read of the item may be queued still; it finds the item gone.
        if (object_ != 0) {
            g_dbus_connection_unregister_object(bus_, object_);
        }
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (node_ != nullptr) {
            g_dbus_node_info_unref(node_);
        }
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

  private:
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer self) {
        const std::string p(name);
        if (p == "Id") {
            return g_variant_new_string(static_cast<Item*>(self)->id_.c_str());
        }
        if (p == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (p == "Status") {
            return g_variant_new_string("Active");
        }
        if (p == "ItemIsMenu") {
            return g_variant_new_boolean(FALSE);
        }
        return g_variant_new_string("");
    }

    std::string id_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
};

struct Docked {
    Window container = 0;
    std::unique_ptr<Item> item;
};

struct Proxy {
    Display* dpy = nullptr;
    Window owner = 0;
    Atom opcode = 0;
    Atom xembed = 0;
    Atom opacity = 0;
    std::map<Window, Docked> icons;
    GMainLoop* loop = nullptr;

    void dock(Window icon) {
        if (icons.contains(icon)) {
            return;
        }
        const Window root = DefaultRootWindow(dpy);
        // Out of the window manager's hands and fully transparent before it is mapped.
        XSetWindowAttributes swa{};
        swa.override_redirect = True;
        swa.event_mask = SubstructureNotifyMask;
        const Window container =
            XCreateWindow(dpy, root, 0, 0, kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &swa);
        unsigned long none = 0;
        XChangeProperty(dpy, container, opacity, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&none), 1);
        XLowerWindow(dpy, container);
        XMapWindow(dpy, container);
        XReparentWindow(dpy, icon, container, 0, 0);
        XResizeWindow(dpy, icon, kIconSize, kIconSize);
        XMapWindow(dpy, icon);
        cq::test::notify_embedded(dpy, xembed, icon, container);
        XSync(dpy, False);
        say("docked " + std::to_string(icon));
        icons[icon].container = container;
        icons[icon].item = std::make_unique<Item>(icon);
    }

    void undock(Window icon) {
        const auto it = icons.find(icon);
        if (it == icons.end()) {
            return;
        }
        XDestroyWindow(dpy, it->second.container);
        XSync(dpy, False);
        icons.erase(it);
        say("undocked " + std::to_string(icon));
    }

    void handle(const XEvent& ev) {
        if (ev.type == ClientMessage && ev.xclient.window == owner &&
            ev.xclient.message_type == opcode && ev.xclient.data.l[1] == kRequestDock) {
            dock(static_cast<Window>(ev.xclient.data.l[2]));
        } else if (ev.type == DestroyNotify) {
            undock(ev.xdestroywindow.window);
        } else if (ev.type == ReparentNotify && icons.contains(ev.xreparent.window) &&
                   ev.xreparent.parent != icons[ev.xreparent.window].container) {
            undock(ev.xreparent.window);
        }
    }
};

gboolean on_x(gint, GIOCondition, gpointer data) {
    auto* proxy = static_cast<Proxy*>(data);
    while (XPending(proxy->dpy) != 0) {
        XEvent ev;
        XNextEvent(proxy->dpy, &ev);
        proxy->handle(ev);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
    char buf[256];
    if (read(fd, buf, sizeof buf) <= 0) {
        g_main_loop_quit(static_cast<Proxy*>(data)->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    Proxy proxy;
    proxy.dpy = XOpenDisplay(nullptr);
    if (proxy.dpy == nullptr) {
        std::fprintf(stderr, "[proxy] no X display\n");
        return 1;
    }
    Display* dpy = proxy.dpy;
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    const Atom selection =
        XInternAtom(dpy, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    proxy.opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    proxy.xembed = XInternAtom(dpy, "_XEMBED", False);
    proxy.opacity = XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False);
    proxy.owner = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    long orientation = 0;
    XChangeProperty(dpy, proxy.owner, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&orientation), 1);
    XSetSelectionOwner(dpy, selection, proxy.owner, CurrentTime);
    if (XGetSelectionOwner(dpy, selection) != proxy.owner) {
        std::fprintf(stderr, "[proxy] the tray selection is taken\n");
        return 1;
    }
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(proxy.owner);
    XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
    XSync(dpy, False);

    proxy.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(ConnectionNumber(dpy), G_IO_IN, &on_x, &proxy);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_stdin, &proxy);
    say("ready");
    // Events that came with the set-up are queued already.
    on_x(0, G_IO_IN, &proxy);
    g_main_loop_run(proxy.loop);
    proxy.icons.clear();
    g_main_loop_unref(proxy.loop);
    XCloseDisplay(dpy);
    return 0;
}
