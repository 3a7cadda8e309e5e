#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace cq::shell {

// The connections that read the tray's StatusNotifier item, each followed until it leaves the
// bus, and whether one of them is a panel: a connection that owns a StatusNotifier host's name
// (org.kde.StatusNotifierHost-…) or the watcher's, as every panel's reading connection does. A
// program that reads the item and stays, as a bus browser left open does, owns neither and is
// no panel. A reader that takes such a name later counts from then on, and one that gives up
// its last one no longer counts. A watcher that only hands items on to status icon monitors
// (its connection also owns org.x.StatusNotifierWatcher) counts only while such a monitor
// (org.x.StatusIconMonitor…) is on the bus: it keeps its name when the panel behind it goes.
//
// The names there at start are asked of the bus (ListNames, then GetNameOwner for each) after
// the subscription to its name changes, with time limits; a list that fails or comes too late
// is asked for again, after a pause that grows. `on_register` is called once that first answer
// is in, whatever it was, and again whenever a status icon monitor comes, since the watcher in
// front of it may show the item only once told of it anew. `on_change` is called whenever
// panel() turns, and with `monitor_left` when a monitor left while such a watcher counted: a
// panel that restarts may show no icon it showed before, even where its new monitor comes
// first. Main thread only.
class TrayReaders {
  public:
    TrayReaders(GDBusConnection* bus, std::function<void()> on_register,
                std::function<void(bool monitor_left)> on_change);
    ~TrayReaders();
    TrayReaders(const TrayReaders&) = delete;
    TrayReaders& operator=(const TrayReaders&) = delete;

    // `sender` (a unique bus name) read the item.
    void note(const gchar* sender);
    // Whether a reader that is a panel is on the bus now.
    bool panel() const { return panel_; }
    // Whether `sender` is GNOME Shell (its connection owns org.gnome.Shell), whose tray calls
    // Activate once for a double click and opens the menu on a single one, where other hosts
    // call it for each click.
    bool one_call_per_double_click(const gchar* sender) const;

  private:
    struct OwnerRequest;

    static void on_owner_changed(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant* params,
                                 gpointer self);
    static void on_names(GObject* source, GAsyncResult* result, gpointer self);
    static void on_owner(GObject* source, GAsyncResult* result, gpointer self);
    static gboolean list_again(gpointer self);
    void list();
    void ask_owner(const gchar* name);
    bool owns(std::string_view unique, std::string_view name) const;
    void answered();
    void recount(bool monitor_left = false);

    GDBusConnection* bus_;
    std::function<void()> on_register_;
    std::function<void(bool)> on_change_;
    GCancellable* cancel_;
    guint owner_changes_ = 0;  // the bus's signal for every name that comes or goes
    guint relist_ = 0;         // the pause before the list is asked for again
    guint relist_pause_ms_;
    // Unique bus names. Each one is a connection of its own to the bus, which limits those, and
    // leaves when the connection ends.
    std::set<std::string, std::less<>> readers_;
    // Followed name (host, watcher, monitor, shell) -> its owner's unique name.
    std::map<std::string, std::string, std::less<>> owners_;
    // Names asked of the bus whose answer is still to come. A change seen meanwhile is as new
    // as the answer or newer, which is then not used.
    std::set<std::string, std::less<>> asked_;
    bool listed_ = false;
    bool ready_ = false;
    bool panel_ = false;
    bool bridged_ = false;  // a watcher in front of monitors counts
};

}  // namespace cq::shell
