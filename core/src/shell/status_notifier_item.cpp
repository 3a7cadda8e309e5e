/*
 * Publishes the tray icon as a StatusNotifierItem object on the session bus and talks to the
 * watcher and panels through GDBus. The constructor exports the object with on_method and
 * on_property as its handlers, and hands register_item to readers_ as its callback; register_item
 * asks the watcher asynchronously and on_registered reports a refusal through on_refused_.
 * Incoming method calls are answered at once and then dispatched. An activation token is kept for
 * the next click only, and Activate and SecondaryActivate go through clicks_ to find double
 * clicks. ContextMenu pops up the GTK menu at the point the host gave. Every property read is
 * first noted in readers_, which decides whether a panel is showing the item.
 */
#include "shell/status_notifier_item.hpp"

#include "runtime/logger.hpp"
#include "shell/tray_icon_file.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <chrono>
#include <tuple>
#include <utility>

namespace cq::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Timeout in milliseconds for the RegisterStatusNotifierItem call to the watcher.
constexpr int kAnswerLimitMs = 5000;
// Activation tokens are short ids; a longer one is not kept.
constexpr std::size_t kMaxTokenBytes = 1024;

// Introspection data for the exported object; the constructor registers node_->interfaces[0], so
// this must keep the item interface as its first and only interface.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

// The image as the item's pixmap list: one entry of ARGB32 pixels in network byte order
// (A, R, G, B), rows from the top.
GVariant* icon_pixmaps(const RgbaImage& icon) {
    // The list stays empty when the image is unusable, so IconPixmap is then an empty array rather
    // than an error.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const auto pixels =
        static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
    // The buffer must hold exactly four bytes per pixel; for example, a 2x2 image needs 16 bytes,
    // and any other size adds no entry.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == pixels * 4) {
        std::vector<unsigned char> argb(icon.rgba.size());
        // Each pixel moves from R,G,B,A to A,R,G,B order: the bytes 10,20,30,255 become
        // 255,10,20,30.
        for (std::size_t i = 0; i < argb.size(); i += 4) {
            argb[i] = icon.rgba[i + 3];
            argb[i + 1] = icon.rgba[i];
            argb[i + 2] = icon.rgba[i + 1];
            argb[i + 3] = icon.rgba[i + 2];
        }
        // The byte array is built while argb is still alive, since argb is a local vector that
        // ends with this block.
        g_variant_builder_add(
            &list, "(ii@ay)", icon.width, icon.height,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    // The sink turns the floating result into a full reference, which pixmap_ owns and the
    // destructor releases.
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Each call makes a new floating empty array, which is consumed by the property reply or by the
// enclosing g_variant_new.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The desktop's setting, read at each click so that a change made meanwhile counts.
std::chrono::milliseconds double_click_time() {
    gint ms = 0;
    // The value is read fresh at each click, so a change to the setting applies to the very next
    // pair of clicks.
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
    return std::chrono::milliseconds(ms);
}

}  // namespace

// Members initialise in declaration order, so bus_ is set before readers_, which is declared last
// and receives it.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const RgbaImage& icon,
                                       const std::optional<std::filesystem::path>& icon_dir,
                                       std::function<void(std::string_view)> on_menu,
                                       std::function<void(std::string_view)> on_double_click,
                                       std::function<void()> on_refused,
                                       std::function<void(bool)> on_read_change)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      icon_theme_path_(icon_dir ? icon_dir->string() : std::string()),
      icon_name_(icon_dir ? kTrayIconName : ""),
      pixmap_(icon_pixmaps(icon)),
      on_double_click_(std::move(on_double_click)),
      on_refused_(std::move(on_refused)),
      on_read_change_(std::move(on_read_change)),
      context_menu_(on_menu),
      menu_(kMenuPath, on_menu),
      node_(g_dbus_node_info_new_for_xml(kItemXml, nullptr)),
      readers_(
          bus_, [this] { register_item(); },
          [this](bool monitor_left) { on_read_change_(monitor_left); }) {
    // Static, because GDBus keeps the table's address for as long as the object stays registered;
    // there is no set_property handler, so every property is read-only.
    static const GDBusInterfaceVTable vtable{&on_method, &on_property, nullptr, {}};
    GError* error = nullptr;
    // The object gets this as its user data with no free function, so the destructor must
    // unregister it before the item goes away.
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable,
                                                this, nullptr, &error);
    // On failure object_ stays 0: exported() then returns false and register_item never calls the
    // watcher.
    if (object_ == 0) {
        log::err(fmt::format("[tray] no se pudo publicar el icono en el bus: {}",
                             error != nullptr ? error->message : ""));
        g_clear_error(&error);
    }
}

void StatusNotifierItem::register_item() {
    // The watcher tells panels of the item; their reads then count from the first one.
    if (object_ == 0) {
        return;
    }
    // A registration still in flight is cancelled, so only the newest call's callback clears
    // registering_.
    if (registering_ != nullptr) {
        g_cancellable_cancel(registering_);
        g_object_unref(registering_);
    }
    registering_ = g_cancellable_new();
    // NO_AUTO_START makes the call fail, which leads to on_refused_, instead of launching a
    // watcher that is not already running.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, registering_,
                           &on_registered, this);
}

StatusNotifierItem::~StatusNotifierItem() {
    // A cancelled registration still calls back later; it sees the cancellation and leaves
    // this object alone.
    if (registering_ != nullptr) {
        g_cancellable_cancel(registering_);
        g_object_unref(registering_);
    }
    // Unregistering before the rest is released stops GDBus from calling on_method or on_property
    // with a dangling pointer.
    if (object_ != 0) {
        g_dbus_connection_unregister_object(bus_, object_);
    }
    g_dbus_node_info_unref(node_);
    g_variant_unref(pixmap_);
    g_object_unref(bus_);
}

bool StatusNotifierItem::exported() const {
    return object_ != 0;
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // On success only the cancellable is dropped; the reply has no content that is needed.
    if (reply != nullptr) {
        g_variant_unref(reply);
        g_clear_object(&static_cast<StatusNotifierItem*>(data)->registering_);
        return;
    }
    // A cancelled call may come back after the item is destroyed, so this path must not touch
    // data.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_clear_error(&error);
        return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    g_clear_object(&self->registering_);
    log::err(
        fmt::format("[tray] el observador de la bandeja no aceptó el icono: {}", error->message));
    g_clear_error(&error);
    // The callback may end this object: keep it on the stack.
    auto refused = self->on_refused_;
    refused();
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar*, const gchar* method, GVariant* params,
                                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string_view name(method);
    // Every method gets its empty reply first, so the host never waits on the dispatch below,
    // including for names it does not handle.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Scroll is answered and does nothing.
    if (name == "ProvideXdgActivationToken") {
        const gchar* token = nullptr;
        // With "&s" the token is only borrowed from params; the assignment below copies it into
        // the member.
        g_variant_get(params, "(&s)", &token);
        const std::string_view given(token);
        // A token over kMaxTokenBytes, for example 2000 bytes, is replaced by an empty one.
        self->activation_token_ = given.size() <= kMaxTokenBytes ? given : std::string_view();
    } else if (name == "Activate" && self->readers_.one_call_per_double_click(sender)) {
        self->clicks_.reset();
        self->on_double_click_(std::exchange(self->activation_token_, {}));
    } else if (name == "Activate") {
        self->click(TrayClickPairing::Button::primary);
    } else if (name == "SecondaryActivate") {
        self->click(TrayClickPairing::Button::secondary);
    } else if (name == "ContextMenu") {
        // A right click cancels any half-made double click and drops the token, so left, right,
        // left does not count as a double click.
        self->clicks_.reset();
        self->activation_token_.clear();
        gint32 x = 0;
        gint32 y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        self->show_context_menu(x, y);
    }
}

void StatusNotifierItem::click(TrayClickPairing::Button button) {
    // A host gives a token before each click; an older one is stale.
    const std::string token = std::exchange(activation_token_, {});
    // The callback fires only when clicks_ pairs this click with the one before it within the
    // double-click time.
    if (clicks_.click(button, TrayClickPairing::Clock::now(), double_click_time())) {
        on_double_click_(token);
    }
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar* sender, const gchar*,
                                          const gchar*, const gchar* property, GError** error,
                                          gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Every panel reads the item's properties as it takes the item in.
    self->readers_.note(sender);
    const std::string_view name(property);
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(kIdentifier);
    }
    if (name == "Status") {
        return g_variant_new_string("Active");
    }
    if (name == "WindowId") {
        // A value of 0 means no window is tied to the item.
        return g_variant_new_int32(0);
    }
    if (name == "IconThemePath") {
        return g_variant_new_string(self->icon_theme_path_.c_str());
    }
    if (name == "IconName") {
        return g_variant_new_string(self->icon_name_.c_str());
    }
    if (name == "IconPixmap") {
        // GDBus takes ownership of the returned value, so an extra reference is given out while
        // pixmap_ keeps its own.
        return g_variant_ref(self->pixmap_);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        return no_pixmaps();
    }
    if (name == "Title" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
    }
    if (name == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(kMenuPath);
    }
    // Any name not listed above is rejected with UNKNOWN_PROPERTY and a null value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void StatusNotifierItem::show_context_menu(int x, int y) {
    // The position is stored in a member so that the pointer handed to the positioning callback
    // stays valid whenever GTK calls it.
    menu_at_ = {x, y};
    // The request comes from the bus, not from an input event the newer call could hang the
    // menu on.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(
        context_menu_.menu(), nullptr, nullptr,
        [](GtkMenu*, gint* px, gint* py, gboolean* push_in, gpointer at) {
            // The stored screen point becomes the menu's origin, and push_in lets GTK move the
            // menu back onto the screen.
            std::tie(*px, *py) = *static_cast<std::pair<int, int>*>(at);
            *push_in = TRUE;
        },
        &menu_at_, 0, gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace cq::shell
