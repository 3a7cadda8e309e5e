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
// its last one no longer counts.
//
// The names there at start are asked of the bus (ListNames, then GetNameOwner for each) after
// the subscription to its name changes, with time limits; `on_ready` is called once, when that
// is done, answered or not. `on_change` is called whenever panel() turns. Main thread only.
class TrayReaders {
  public:
    TrayReaders(GDBusConnection* bus, std::function<void()> on_ready,
                std::function<void()> on_change);
    ~TrayReaders();
    TrayReaders(const TrayReaders&) = delete;
    TrayReaders& operator=(const TrayReaders&) = delete;

    // `sender` (a unique bus name) read the item.
    void note(const gchar* sender);
    // Whether a reader that is a panel is on the bus now.
    bool panel() const { return panel_; }

  private:
    struct OwnerRequest;

    static void on_owner_changed(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant* params,
                                 gpointer self);
    static void on_names(GObject* source, GAsyncResult* result, gpointer self);
    static void on_owner(GObject* source, GAsyncResult* result, gpointer self);
    void ask_owner(const gchar* name);
    void answered();
    void recount();

    GDBusConnection* bus_;
    std::function<void()> on_ready_;
    std::function<void()> on_change_;
    GCancellable* cancel_;
    guint owner_changes_ = 0;  // the bus's signal for every name that comes or goes
    // Unique bus names. Each one is a connection of its own to the bus, which limits those, and
    // leaves when the connection ends.
    std::set<std::string, std::less<>> readers_;
    // Host or watcher name -> its owner's unique name.
    std::map<std::string, std::string, std::less<>> owners_;
    // Names asked of the bus whose answer is still to come. A change seen meanwhile is as new
    // as the answer or newer, which is then not used.
    std::set<std::string, std::less<>> asked_;
    bool listed_ = false;
    bool ready_ = false;
    bool panel_ = false;
};

}  // namespace cq::shell
