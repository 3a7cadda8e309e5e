#pragma once

#include "json/json.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cq {

// What the core needs of the running shell (the GUI or the headless driver): pushing events to
// the page and finding the application's resource folder.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Sends the event to every window; the error text is only ever logged by the caller.
    virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
    virtual std::filesystem::path resource_dir() const = 0;
};

}  // namespace cq
