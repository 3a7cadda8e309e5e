#include "shell/tray.hpp"

#include "runtime/logger.hpp"
#include "shell/tray_icon_file.hpp"

#include <fmt/format.h>

namespace cq::shell {

namespace {

// How long the start waits for the session bus to say whether a StatusNotifier host is there
// before it shows the XEmbed icon.
constexpr guint kStartWaitMs = 3000;

}  // namespace

Tray::Tray(const RgbaImage& icon, std::function<void(std::string_view)> on_menu,
           std::function<void()> on_double_click)
    : icon_(icon),
      on_menu_(std::move(on_menu)),
      on_double_click_(std::move(on_double_click)),
      watch_([this](bool host) { use(host); }) {
    start_timer_ = g_timeout_add(kStartWaitMs, &decide_without_answer, this);
}

Tray::~Tray() {
    if (start_timer_ != 0) {
        g_source_remove(start_timer_);
    }
}

gboolean Tray::decide_without_answer(gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->start_timer_ = 0;
    if (!self->decided_) {
        self->use(false);
    }
    return G_SOURCE_REMOVE;
}

bool Tray::shown() const {
    return item_ != nullptr || (status_icon_ != nullptr && status_icon_->docked());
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
    status_icon_.reset();
    item_ = std::make_unique<StatusNotifierItem>(watch_.bus(), icon_, icon_dir_, on_menu_,
                                                 on_double_click_, [this] { use_status_icon(); });
    if (!item_->exported()) {
        use_status_icon();
    }
}

void Tray::use_status_icon() {
    item_.reset();
    if (!status_icon_) {
        status_icon_ = std::make_unique<StatusIconTray>(icon_, on_menu_, on_double_click_);
    }
}

}  // namespace cq::shell
