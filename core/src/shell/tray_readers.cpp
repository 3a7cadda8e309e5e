#include "shell/tray_readers.hpp"

#include "shell/bus_call_reply.hpp"

#include <algorithm>
#include <memory>

namespace cq::shell {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr std::string_view kHostPrefix = "org.kde.StatusNotifierHost-";
constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
// The watcher that shows items only through status icon monitors owns this name as well.
constexpr std::string_view kBridgeName = "org.x.StatusNotifierWatcher";
constexpr std::string_view kMonitorPrefix = "org.x.StatusIconMonitor";
constexpr std::string_view kShellName = "org.gnome.Shell";
constexpr int kAnswerLimitMs = 5000;
// A bus that could not list its names is asked again, less often each time.
constexpr guint kFirstRelistPauseMs = 2000;
constexpr guint kLongestRelistPauseMs = 60000;

bool panel_name(std::string_view name) {
    return name.starts_with(kHostPrefix) || name == kWatcherName;
}

bool monitor_name(std::string_view name) {
    return name.starts_with(kMonitorPrefix);
}

bool followed(std::string_view name) {
    return panel_name(name) || monitor_name(name) || name == kBridgeName || name == kShellName;
}

}  // namespace

struct TrayReaders::OwnerRequest {
    TrayReaders* self;
    std::string name;
};

TrayReaders::TrayReaders(GDBusConnection* bus, std::function<void()> on_register,
                         std::function<void(bool)> on_change)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      on_register_(std::move(on_register)),
      on_change_(std::move(on_change)),
      cancel_(g_cancellable_new()),
      relist_pause_ms_(kFirstRelistPauseMs) {
    // The subscription reaches the bus before the question, so no change falls between the two.
    owner_changes_ = g_dbus_connection_signal_subscribe(
        bus_, kBusName, kBusName, "NameOwnerChanged", kBusPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &on_owner_changed, this, nullptr);
    list();
}

TrayReaders::~TrayReaders() {
    // Cancelled requests still call back, later; they see the cancellation and leave this
    // object alone. A signal already queued is not delivered after the unsubscription.
    if (relist_ != 0) {
        g_source_remove(relist_);
    }
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    g_dbus_connection_signal_unsubscribe(bus_, owner_changes_);
    g_object_unref(bus_);
}

void TrayReaders::list() {
    g_dbus_connection_call(bus_, kBusName, kBusPath, kBusName, "ListNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, cancel_,
                           &on_names, this);
}

gboolean TrayReaders::list_again(gpointer data) {
    auto* self = static_cast<TrayReaders*>(data);
    self->relist_ = 0;
    self->list();
    return G_SOURCE_REMOVE;
}

void TrayReaders::note(const gchar* sender) {
    // The bus hands on a reader's reads before the signal that it left, so one that left is
    // never taken in.
    if (sender == nullptr || readers_.contains(sender)) {
        return;
    }
    readers_.emplace(sender);
    recount();
}

bool TrayReaders::one_call_per_double_click(const gchar* sender) const {
    return sender != nullptr && owns(sender, kShellName);
}

bool TrayReaders::owns(std::string_view unique, std::string_view name) const {
    const auto it = owners_.find(name);
    return it != owners_.end() && it->second == unique;
}

void TrayReaders::on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        return;
    }
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    auto* self = static_cast<TrayReaders*>(data);
    const std::string_view owner(new_owner);
    if (followed(name)) {
        if (const auto it = self->asked_.find(std::string_view(name)); it != self->asked_.end()) {
            self->asked_.erase(it);
        }
        if (owner.empty()) {
            if (const auto it = self->owners_.find(std::string_view(name));
                it != self->owners_.end()) {
                self->owners_.erase(it);
            }
        } else {
            self->owners_.insert_or_assign(name, owner);
        }
        const bool monitor = monitor_name(name);
        self->recount(monitor && *old_owner != '\0');
        self->answered();
        // A later registration than the first one.
        if (monitor && !owner.empty() && self->ready_) {
            self->on_register_();
        }
        return;
    }
    // A unique name is never taken again: gone once its owner is none.
    const auto it = self->readers_.find(std::string_view(name));
    if (owner.empty() && it != self->readers_.end()) {
        self->readers_.erase(it);
        self->recount();
    }
}

void TrayReaders::on_names(GObject* source, GAsyncResult* result, gpointer data) {
    const auto [reply, was_cancelled] = finish_bus_call(source, result);
    if (was_cancelled) {
        return;
    }
    auto* self = static_cast<TrayReaders*>(data);
    self->listed_ = true;
    if (reply != nullptr) {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name)) {
            // A name already followed through its changes is known as it is now.
            if (followed(name) && !self->owners_.contains(std::string_view(name)) &&
                !self->asked_.contains(std::string_view(name))) {
                self->ask_owner(name);
            }
        }
        g_variant_iter_free(names);
        g_variant_unref(reply);
    } else {
        // Until the list comes, only the names that change are known: a panel already there
        // would not count, and the window would be minimised on a close.
        self->relist_ = g_timeout_add(self->relist_pause_ms_, &list_again, self);
        self->relist_pause_ms_ = std::min(self->relist_pause_ms_ * 2, kLongestRelistPauseMs);
    }
    // The item is registered without waiting for a list that failed.
    self->answered();
}

void TrayReaders::ask_owner(const gchar* name) {
    asked_.emplace(name);
    auto request = std::make_unique<OwnerRequest>(OwnerRequest{this, name});
    g_dbus_connection_call(bus_, kBusName, kBusPath, kBusName, "GetNameOwner",
                           g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, cancel_, &on_owner,
                           request.release());
}

void TrayReaders::on_owner(GObject* source, GAsyncResult* result, gpointer data) {
    // Every request calls back once, cancelled or not.
    const std::unique_ptr<OwnerRequest> request(static_cast<OwnerRequest*>(data));
    const auto [reply, was_cancelled] = finish_bus_call(source, result);
    if (was_cancelled) {
        return;
    }
    // A name gone meanwhile has no owner; one not answered in time is taken as having none.
    TrayReaders* self = request->self;
    if (const auto it = self->asked_.find(request->name); it != self->asked_.end()) {
        self->asked_.erase(it);
        if (reply != nullptr) {
            const gchar* owner = nullptr;
            g_variant_get(reply, "(&s)", &owner);
            self->owners_.insert_or_assign(request->name, owner);
        }
    }
    if (reply != nullptr) {
        g_variant_unref(reply);
    }
    self->recount();
    self->answered();
}

void TrayReaders::recount(bool monitor_left) {
    const bool monitor =
        std::ranges::any_of(owners_, [](const auto& entry) { return monitor_name(entry.first); });
    bool now = false;
    bool bridged = false;
    for (const auto& [name, owner] : owners_) {
        if (!panel_name(name) || !readers_.contains(owner)) {
            continue;
        }
        if (!owns(owner, kBridgeName)) {
            now = true;
        } else if (monitor) {
            now = true;
            bridged = true;
        }
    }
    const bool left_bridged = monitor_left && bridged_;
    bridged_ = bridged;
    if (now != panel_ || left_bridged) {
        panel_ = now;
        on_change_(left_bridged);
    }
}

void TrayReaders::answered() {
    if (ready_ || !listed_ || !asked_.empty()) {
        return;
    }
    ready_ = true;
    on_register_();
}

}  // namespace cq::shell
