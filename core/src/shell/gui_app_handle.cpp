/*
 * Carries out the GUI application handle. emit serialises the payload on the calling thread and
 * posts delivery to the main thread, and the resource folder is the executable's folder.
 */
#include "shell/gui_app_handle.hpp"

#include "shell/main_thread.hpp"
#include "shell/shell_app.hpp"

#include <system_error>

namespace cq::shell {

std::expected<void, std::string> GuiAppHandle::emit(std::string_view event, const Json& payload) {
    std::string text;
    try {
        // Serialising before posting lets a failure reach the caller as an error. The event name
        // and text are copied into the task, since the caller's view may not outlive it.
        text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("no se pudo serializar el evento: ") + e.what());
    }
    post_to_main([app = &app_, event = std::string(event), text = std::move(text)] {
        app->emit_to_pages(event, text);
    });
    return {};
}

std::filesystem::path GuiAppHandle::resource_dir() const {
    return executable_dir();
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    // Falls back to the current directory when /proc/self/exe cannot be read. If that also fails,
    // an empty path is returned.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

}  // namespace cq::shell
