/*
 * Tracks whether a StatusNotifier host exists. It first connects to the session bus
 * asynchronously, then watches the watcher's bus name and subscribes to its host registered and
 * unregistered signals. Each appearance or signal calls ask(), which reads the watcher's
 * IsStatusNotifierHostRegistered property. That answer, a vanished watcher or a failed bus
 * connection feeds report(), which calls on_change_ only when the value differs from the last one.
 * cancel_ guards the bus request and asking_ the single property read in flight, so callbacks that
 * arrive after cancellation never touch the object.
 */
#include "shell/tray_host_watch.hpp"

#include "shell/bus_call_reply.hpp"

namespace cq::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// A read that times out gets no reply, which on_answer reports as no host.
constexpr int kAnswerLimitMs = 5000;

bool cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void(bool)> on_change)
    : on_change_(std::move(on_change)), cancel_(g_cancellable_new()) {
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, &on_bus, this);
}

TrayHostWatch::~TrayHostWatch() {
    // Callbacks of cancelled requests still come, later; they see the cancellation and leave
    // this object alone.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (asking_ != nullptr) {
        g_cancellable_cancel(asking_);
        g_object_unref(asking_);
    }
    if (watch_ != 0) {
        g_bus_unwatch_name(watch_);
    }
    if (bus_ != nullptr) {
        g_dbus_connection_signal_unsubscribe(bus_, registered_sub_);
        g_dbus_connection_signal_unsubscribe(bus_, unregistered_sub_);
        g_object_unref(bus_);
    }
}

void TrayHostWatch::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        // A cancelled bus request means the watch is being destroyed, so data must not be used.
        const bool gone = cancelled(error);
        g_clear_error(&error);
        if (!gone) {
            static_cast<TrayHostWatch*>(data)->report(false);
        }
        return;
    }
    auto* self = static_cast<TrayHostWatch*>(data);
    self->bus_ = bus;
    for (auto [member, sub] :
         {std::pair{"StatusNotifierHostRegistered", &self->registered_sub_},
          std::pair{"StatusNotifierHostUnregistered", &self->unregistered_sub_}}) {
        *sub = g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherInterface, member,
                                                  kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &on_host_signal, self, nullptr);
    }
    // The name watch calls on_appeared or on_vanished once right away, so the first answer comes
    // either from a property read or as no host.
    self->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &on_appeared, &on_vanished, self, nullptr);
}

void TrayHostWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<TrayHostWatch*>(self)->ask();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    // Without this, a read still under way could report a host after the watcher has left.
    if (self->asking_ != nullptr) {
        g_cancellable_cancel(self->asking_);
        g_clear_object(&self->asking_);
    }
    self->report(false);
}

void TrayHostWatch::on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant*, gpointer self) {
    // Another host may remain after one leaves: ask the watcher rather than trust the signal.
    static_cast<TrayHostWatch*>(self)->ask();
}

void TrayHostWatch::ask() {
    // A newer question supersedes the older one: the old read is cancelled, so only the latest
    // reply reaches report().
    if (asking_ != nullptr) {
        g_cancellable_cancel(asking_);
        g_object_unref(asking_);
    }
    asking_ = g_cancellable_new();
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, asking_, &on_answer,
        this);
}

void TrayHostWatch::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    const auto [reply, was_cancelled] = finish_bus_call(source, result);
    if (was_cancelled) {
        return;
    }
    auto* self = static_cast<TrayHostWatch*>(data);
    // A cancelled read returns above before self is touched, because the object may already be
    // gone.
    g_clear_object(&self->asking_);
    bool host = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    self->report(host);
}

void TrayHostWatch::report(bool host) {
    // last_ starts empty, so the first answer, true or false, always reaches on_change_; after
    // that a repeated false, for example, is dropped.
    if (last_ == host) {
        return;
    }
    last_ = host;
    on_change_(host);
}

}  // namespace cq::shell
