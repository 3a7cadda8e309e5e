#!/usr/bin/python3
"""A StatusNotifier watcher with one host, for the tray tests, on $DBUS_SESSION_BUS_ADDRESS.

Prints "[watcher] ready" once it owns its name, and "[watcher] item <n> <bus name> <path>" for
every item registered (n counts them), once it has read the item's properties as a panel does.
With --refuse it answers every registration with an error and prints
"[watcher] refused <service>" instead. With --no-host it is a watcher that answers for a panel
that is not there, as a desktop's background service does: IsStatusNotifierHostRegistered is
true, no host signal is ever sent and no item is read (the commands below that read properties
would read it). With --host-only it is a panel without a watcher of its own: it registers with
the watcher on the bus, reads the items registered there and those that come, and leaves the
bus when it ends. Commands on stdin, one a line, each answered on stdout:
  icon               "[watcher] icon <file>": the file of the last item's icon, or "none"
  pixmap             "[watcher] pixmap <width> <height> <hex>" of the item's first IconPixmap
                     entry, or "pixmap none"
  prop <name>        "[watcher] prop <name> <value as JSON>" of the item's property
  menu               "[watcher] menu <id>:<label>:<enabled>:<visible>|..." of the top level
  click <label>      sends the menu's "clicked" event to the item with that label
  call <method> <x> <y>   calls the item's ContextMenu, Activate or SecondaryActivate with
                     those coordinates; "[watcher] called <method>"
  pair <method> <method> <ms> [<token>]   calls the item's first method, waits for its
                     answer, sleeps <ms> milliseconds and calls the second; with a token, each
                     call comes after ProvideXdgActivationToken(<token>), as a panel does it;
                     "[watcher] paired <low> <high>": the least and the most time, in
                     milliseconds, that can have passed between the item's receipt of the two
                     calls (from the first answer to the second call, and from the first call to
                     the second answer)
  readers <n> [host] reads the last item's properties from <n> more connections of their own,
                     which stay on the bus, as a bus browser left open does; with "host" each
                     one owns a host's name (org.kde.StatusNotifierHost-<pid>-<k>, k counting
                     them from 1) before it reads, as a panel's does; "[watcher] readers <total>"
  own <k>            the k-th of those takes its host's name, then reads the item again;
                     "[watcher] owned <k>"
  disown <k>         the k-th gives up its host's name, stays on the bus and reads the item
                     again; "[watcher] disowned <k>"
  drop readers       closes those connections; "[watcher] dropped <n>"
  name own|release <bus name> [other]   the watcher's own connection (or, with "other", one
                     more connection of the watcher's, as another program's) takes or gives up
                     a well-known name, as GNOME Shell's connection owns org.gnome.Shell and a
                     watcher that hands items on to status icon monitors owns
                     org.x.StatusNotifierWatcher; "[watcher] name" and the same words.
                     It needs no item.
Ends when stdin closes.
"""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"


def say(line):
    print("[watcher] " + line, flush=True)


def split_service(service):
    """An entry of RegisteredStatusNotifierItems as (bus name, object path)."""
    slash = service.find("/")
    return (service, "/StatusNotifierItem") if slash < 0 else (service[:slash], service[slash:])


class Items:
    """The items known here and the commands on the last one."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, path)
        self.readers = []  # connections that read the item, beside the watcher's own
        self.other = None  # a connection that only owns names

    def read_item(self, name, obj, bus=None):
        """Reads all of the item's properties, as a panel does when it takes an item in."""
        (bus or self.bus).call_sync(name, obj, "org.freedesktop.DBus.Properties", "GetAll",
                                    GLib.Variant("(s)", (ITEM,)), None, Gio.DBusCallFlags.NONE,
                                    5000, None)

    def reader_name(self, k):
        """The host's name the k-th reader owns when told to."""
        return "org.kde.StatusNotifierHost-%d-%d" % (os.getpid(), k)

    def name_call(self, k, method):
        """RequestName or ReleaseName of the k-th reader's host's name, from its connection."""
        args = (self.reader_name(k), 4) if method == "RequestName" else (self.reader_name(k),)
        signature = "(su)" if method == "RequestName" else "(s)"
        self.readers[k - 1].call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", method, GLib.Variant(signature, args),
                                      None, Gio.DBusCallFlags.NONE, 5000, None)

    def item_prop(self, prop):
        name, obj = self.items[-1]
        reply = self.bus.call_sync(name, obj, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (ITEM, prop)), GLib.VariantType("(v)"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu_items(self):
        name, _ = self.items[-1]
        menu = self.item_prop("Menu")
        reply = self.bus.call_sync(name, menu, MENU, "GetLayout",
                                   GLib.Variant("(iias)", (0, 1, [])), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        _, (_, _, children) = reply.unpack()
        return name, menu, [(c[0], c[1]) for c in children]

    def name_command(self, words):
        action, bus_name, *where = words.split(" ")
        if where == ["other"]:
            if self.other is None:
                self.other = self.new_connection()
            bus = self.other
        else:
            bus = self.bus
        method, signature, args = (("RequestName", "(su)", (bus_name, 4)) if action == "own" else
                                   ("ReleaseName", "(s)", (bus_name,)))
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      method, GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, 5000,
                      None)
        say("name " + words)

    def new_connection(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def command(self, line):
        words = line.split(" ", 1)
        if words[0] == "name":
            self.name_command(words[1])
            return
        if not self.items:
            say("no item")
            return
        name, obj = self.items[-1]
        if words[0] == "icon":
            theme = self.item_prop("IconThemePath")
            icon = self.item_prop("IconName")
            found = "none"
            for candidate in (os.path.join(theme, icon + ".png"), icon):
                if theme and os.path.isfile(candidate):
                    found = candidate
                    break
            say("icon " + found)
        elif words[0] == "pixmap":
            pixmaps = self.item_prop("IconPixmap")
            if not pixmaps:
                say("pixmap none")
                return
            width, height, data = pixmaps[0]
            say("pixmap %d %d %s" % (width, height, bytes(data).hex()))
        elif words[0] == "prop":
            say("prop %s %s" % (words[1], json.dumps(self.item_prop(words[1]))))
        elif words[0] == "menu":
            _, _, items = self.menu_items()
            say("menu " + "|".join("%d:%s:%s:%s" % (i, p.get("label", ""), p.get("enabled", True),
                                                    p.get("visible", True)) for i, p in items))
        elif words[0] == "click":
            _, menu, items = self.menu_items()
            ids = [i for i, p in items if p.get("label") == words[1]]
            if not ids:
                say("no such item")
                return
            try:
                self.bus.call_sync(name, menu, MENU, "Event",
                                   GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
            except GLib.Error:
                pass  # "Salir" may end the program before it answers
            say("clicked")
        elif words[0] == "call":
            method, x, y = words[1].split(" ")
            self.bus.call_sync(name, obj, ITEM, method, GLib.Variant("(ii)", (int(x), int(y))),
                               None, Gio.DBusCallFlags.NONE, 5000, None)
            say("called " + method)
        elif words[0] == "readers":
            count, *host = words[1].split(" ")
            for _ in range(int(count)):
                reader = self.new_connection()
                self.readers.append(reader)
                if host == ["host"]:
                    self.name_call(len(self.readers), "RequestName")
                self.read_item(name, obj, reader)
            say("readers %d" % len(self.readers))
        elif words[0] in ("own", "disown"):
            # The item gets the name's change from the bus before the read that follows it.
            k = int(words[1])
            self.name_call(k, "RequestName" if words[0] == "own" else "ReleaseName")
            self.read_item(name, obj, self.readers[k - 1])
            say("%sed %d" % (words[0], k))
        elif line == "drop readers":
            for reader in self.readers:
                reader.close_sync(None)
            say("dropped %d" % len(self.readers))
            self.readers = []
        elif words[0] == "pair":
            first, second, ms, *token = words[1].split(" ")

            def call(method):
                if token:
                    try:
                        self.bus.call_sync(name, obj, ITEM, "ProvideXdgActivationToken",
                                           GLib.Variant("(s)", (token[0],)), None,
                                           Gio.DBusCallFlags.NONE, 5000, None)
                    except GLib.Error:
                        pass  # an item without it still takes the click, as a panel sees it
                self.bus.call_sync(name, obj, ITEM, method, GLib.Variant("(ii)", (0, 0)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)

            sent = time.monotonic()
            call(first)
            answered = time.monotonic()
            time.sleep(int(ms) / 1000)
            resent = time.monotonic()
            call(second)
            done = time.monotonic()
            say("paired %d %d" % ((resent - answered) * 1000, (done - sent) * 1000 + 1))


class Watcher(Items):
    """The watcher; with a host of its own unless `host` is false."""

    def __init__(self, bus, refuse, host):
        super().__init__(bus)
        self.refuse = refuse
        self.host = host
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object(WATCHER_PATH, node.interfaces[0], self.on_call, self.on_property,
                            None)

    def on_call(self, bus, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if self.refuse:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "no items here")
                say("refused " + service)
                return
            if service.startswith("/"):
                name, obj = sender, service
            else:
                name, obj = service, "/StatusNotifierItem"
            self.items.append((name, obj))
            invocation.return_value(None)
            bus.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                            GLib.Variant("(s)", (name + obj,)))
            if self.host:
                self.read_item(name, obj)
            say("item %d %s %s" % (len(self.items), name, obj))
        else:
            invocation.return_value(None)

    def on_property(self, bus, sender, path, iface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [n + p for n, p in self.items])

    def start(self, ready, lost):
        def on_name(*_):
            if self.host:
                self.bus.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierHostRegistered",
                                     None)
            ready()

        Gio.bus_own_name_on_connection(self.bus, WATCHER, Gio.BusNameOwnerFlags.NONE, on_name,
                                       lost)


class Host(Items):
    """A panel that uses the watcher on the bus."""

    def on_registered(self, bus, sender, path, iface, signal, params):
        name, obj = split_service(params.unpack()[0])
        self.take(name, obj)

    def take(self, name, obj):
        if (name, obj) in self.items:
            return
        try:
            self.read_item(name, obj)
        except GLib.Error as e:
            print("[watcher] could not read %s%s: %s" % (name, obj, e.message), file=sys.stderr,
                  flush=True)
            return
        self.items.append((name, obj))
        say("item %d %s %s" % (len(self.items), name, obj))

    def start(self, ready, lost):
        host_name = "org.kde.StatusNotifierHost-%d" % os.getpid()

        def on_name(*_):
            self.bus.signal_subscribe(WATCHER, WATCHER, "StatusNotifierItemRegistered",
                                      WATCHER_PATH, None, Gio.DBusSignalFlags.NONE,
                                      self.on_registered)
            self.bus.call_sync(WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierHost",
                               GLib.Variant("(s)", (host_name,)), None, Gio.DBusCallFlags.NONE,
                               5000, None)
            reply = self.bus.call_sync(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties",
                                       "Get", GLib.Variant("(ss)", (WATCHER,
                                                                    "RegisteredStatusNotifierItems")),
                                       GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000,
                                       None)
            for service in reply.unpack()[0]:
                self.take(*split_service(service))
            ready()

        Gio.bus_own_name_on_connection(self.bus, host_name, Gio.BusNameOwnerFlags.NONE, on_name,
                                       lost)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    args = sys.argv[1:]
    if "--host-only" in args:
        tray = Host(bus)
    else:
        tray = Watcher(bus, "--refuse" in args, "--no-host" not in args)
    loop = GLib.MainLoop()
    tray.start(lambda: say("ready"), lambda *_: loop.quit())

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        try:
            tray.command(line.strip())
        except GLib.Error as e:
            say("error " + e.message)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
