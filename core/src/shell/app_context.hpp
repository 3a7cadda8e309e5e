#pragma once

#include "shell/embedded_files.hpp"
#include "shell/grant.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cq::shell {

inline constexpr const char* kProductName = "Corvantiquell Desktop";
inline constexpr const char* kVersionText = "0.1.0";
inline constexpr const char* kIdentifier = "com.corvantiquell.desktop";
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kAppOrigin = "corvantiquell://localhost/";
inline constexpr const char* kAppScheme = "corvantiquell";
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with no pre-release or build part.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The package name as a program name: lower case, blanks as '-' ("corvantiquell-desktop").
std::string program_name(const PackageInfo& package);

struct WindowConfig {
    std::string label;
    std::string page;  // relative to the app's origin
    std::string title;
    int width = 0;
    int height = 0;
};

// Pixels as RGBA rows from top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// The fixed application context, built once and only read afterwards.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string page_folder;
    bool script_bridge = false;
    std::vector<std::string> bundle_icons;
    std::optional<RgbaImage> default_icon;
    const EmbeddedFiles* files = nullptr;
    ResolvedGrant grant;
    // Added to the main page before its own script: the bridge, then the dialog functions.
    std::vector<std::string> page_scripts;

    const WindowConfig* window(std::string_view label) const;
};

// Builds the context over the given page table. Throws only on a broken build (icon data).
AppContext build_context(const EmbeddedFiles& files);

// Decodes a PNG into RGBA pixels; none when it is not a readable PNG.
std::optional<RgbaImage> decode_png(std::string_view png);

enum class ContextThreadError { cannot_start, failed };

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it at once. `failed`
// carries the exception text through `what`.
std::expected<AppContext, ContextThreadError> run_context_thread(
    const std::function<AppContext()>& build, std::string* what = nullptr);

}  // namespace cq::shell
