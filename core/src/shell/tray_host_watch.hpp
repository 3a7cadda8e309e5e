#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>

namespace cq::shell {

// Follows whether a StatusNotifier host is present on the session bus: the watcher's name
// coming and going, its host (un)registered signals, and its IsStatusNotifierHostRegistered
// property. `on_change` gets every changed answer, the first one as soon as it is known (no
// bus, no watcher or no answer within 5 s counts as no host). Main thread only.
class TrayHostWatch {
  public:
    explicit TrayHostWatch(std::function<void(bool host)> on_change);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // The session bus, once it is known (always so when a host was reported).
    GDBusConnection* bus() const { return bus_; }

  private:
    static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
    static void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                            gpointer self);
    static void on_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
    static void on_host_signal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* params,
                               gpointer self);
    static void on_answer(GObject* source, GAsyncResult* result, gpointer self);
    void ask();
    void report(bool host);

    std::function<void(bool)> on_change_;
    std::optional<bool> last_;
    GCancellable* cancel_ = nullptr;  // the bus connection request
    GCancellable* asking_ = nullptr;  // the property request under way
    GDBusConnection* bus_ = nullptr;
    guint watch_ = 0;
    guint registered_sub_ = 0;
    guint unregistered_sub_ = 0;
};

}  // namespace cq::shell
