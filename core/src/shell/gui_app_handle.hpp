#pragma once

#include "state/app_handle.hpp"

#include <memory>

namespace cq::shell {

class ShellApp;

// The GUI's application handle: events go to every page with the bridge, handed over to the
// main thread without waiting for it.
class GuiAppHandle final : public AppHandle {
  public:
    explicit GuiAppHandle(ShellApp& app) : app_(app) {}
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
    std::filesystem::path resource_dir() const override;

  private:
    ShellApp& app_;  // lives until the process ends
};

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace cq::shell
