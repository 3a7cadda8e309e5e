#include "shell/tray.hpp"

#include "runtime/logger.hpp"
#include "shell/tray_icon_file.hpp"

#include <fmt/format.h>

namespace cq::shell {

namespace {

// How long the start waits for the session bus to say whether a StatusNotifier host is there
// before it shows the XEmbed icon.
constexpr guint kStartWaitMs = 3000;
// A panel reads an item as soon as the watcher announces it; one unread after this long has no
// panel behind it for now, and the XEmbed icon stands in.
constexpr guint kReaderWaitMs = 5000;
// When the tray showing the icon goes, another one may take it over: the XEmbed icon docks in
// an XEmbed tray, or a panel that comes back reads the item again.
constexpr guint kHandOverMs = 2000;

void remove_source(guint& id) {
    if (id != 0) {
        g_source_remove(id);
        id = 0;
    }
}

}  // namespace

Tray::Tray(const RgbaImage& icon, std::function<void(std::string_view)> on_menu,
           std::function<void(std::string_view)> on_double_click, std::function<void()> on_lost)
    : icon_(icon),
      on_menu_(std::move(on_menu)),
      on_double_click_(std::move(on_double_click)),
      on_lost_(std::move(on_lost)),
      watch_([this](bool host) { use(host); }) {
    start_timer_ = g_timeout_add(kStartWaitMs, &decide_without_answer, this);
}

Tray::~Tray() {
    remove_source(start_timer_);
    remove_source(reader_timer_);
    remove_source(lost_timer_);
}

gboolean Tray::decide_without_answer(gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->start_timer_ = 0;
    if (!self->decided_) {
        self->use(false);
    }
    return G_SOURCE_REMOVE;
}

bool Tray::shown() {
    const bool now = showing();
    // An XEmbed tray may have started showing the icon with no word to it; the window hidden
    // now comes back when that tray goes.
    was_shown_ = was_shown_ || now;
    return now;
}

bool Tray::showing() const {
    return (item_ != nullptr && item_->read()) ||
           (status_icon_ != nullptr && status_icon_->shown());
}

void Tray::use(bool status_notifier) {
    decided_ = true;
    if (!status_notifier || watch_.bus() == nullptr) {
        use_status_icon();
        return;
    }
    if (item_) {
        return;
    }
    if (!icon_dir_) {
        // Without the file the item still carries the pixels.
        auto dir = write_tray_icon(icon_);
        if (!dir) {
            log::err(fmt::format("[tray] no se pudo preparar el icono: {}", dir.error()));
        } else {
            icon_dir_ = *dir;
        }
    }
    item_ = std::make_unique<StatusNotifierItem>(
        watch_.bus(), icon_, icon_dir_, on_menu_, on_double_click_, [this] { use_status_icon(); },
        [this](bool monitor_left) { item_read_changed(monitor_left); });
    if (!item_->exported()) {
        use_status_icon();
        return;
    }
    // The XEmbed icon of before stays until a host has read the item.
    remove_source(reader_timer_);
    reader_timer_ = g_timeout_add(kReaderWaitMs, &give_up_on_readers, this);
}

gboolean Tray::give_up_on_readers(gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->reader_timer_ = 0;
    if (self->item_ && !self->item_->read()) {
        self->add_status_icon();
        self->changed();
    }
    return G_SOURCE_REMOVE;
}

void Tray::item_read_changed(bool monitor_left) {
    if (item_->read()) {
        // One icon at a time: the panel's.
        remove_source(reader_timer_);
        status_icon_.reset();
    } else {
        add_status_icon();
    }
    if (monitor_left) {
        // The panel behind the watcher went or restarted, and a new one may not show the icon
        // although the watcher still has it.
        remove_source(lost_timer_);
        was_shown_ = showing();
        on_lost_();
        return;
    }
    changed();
}

void Tray::use_status_icon() {
    item_.reset();
    remove_source(reader_timer_);
    add_status_icon();
    changed();
}

void Tray::add_status_icon() {
    if (!status_icon_) {
        status_icon_ = std::make_unique<StatusIconTray>(
            icon_, on_menu_, [this] { on_double_click_({}); }, [this] { changed(); });
    }
}

void Tray::changed() {
    const bool now = showing();
    if (now) {
        remove_source(lost_timer_);
    } else if (was_shown_ && lost_timer_ == 0) {
        lost_timer_ = g_timeout_add(kHandOverMs, &check_lost, this);
    }
    was_shown_ = now;
}

gboolean Tray::check_lost(gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->lost_timer_ = 0;
    if (!self->showing()) {
        self->on_lost_();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace cq::shell
