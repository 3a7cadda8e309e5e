/*
 * Shows the tray icon as an application indicator with the shared TrayMenu. A subclass, registered
 * once, clears the class's fallback hooks, so no XEmbed icon appears when no watcher answers. The
 * constructor creates the indicator with the icon theme path, attaches the menu and the
 * middle-click target, and makes it active. The destructor undoes those steps before dropping its
 * reference.
 */
#include "shell/indicator_tray.hpp"

#include "shell/app_context.hpp"
#include "shell/tray_icon_file.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace cq::shell {

namespace {

// The library's own class falls back to an XEmbed icon while no watcher answers; this
// subclass drops that, since the tray code picks the XEmbed icon itself.
GType indicator_without_fallback_type() {
    // The function-local static registers the type only on the first call, since a type name can
    // be registered only once.
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "CqIndicatorWithoutFallback", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* c = static_cast<AppIndicatorClass*>(klass);
            c->fallback = nullptr;
            c->unfallback = nullptr;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

}  // namespace

IndicatorTray::IndicatorTray(const std::filesystem::path& icon_dir,
                             std::function<void(std::string_view)> on_menu)
    : menu_(std::move(on_menu)) {
    indicator_ = APP_INDICATOR(g_object_new(indicator_without_fallback_type(), "id", kIdentifier,
                                            "category", "ApplicationStatus", "icon-theme-path",
                                            icon_dir.c_str(), "icon-name", kTrayIconName, nullptr));
    app_indicator_set_menu(indicator_, menu_.menu());
    app_indicator_set_secondary_activate_target(indicator_, menu_.open_item());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

IndicatorTray::~IndicatorTray() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    g_object_unref(indicator_);
}

}  // namespace cq::shell
