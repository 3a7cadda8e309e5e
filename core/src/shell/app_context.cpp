/*
 * Builds the program's fixed AppContext: package data from parsed constants, the main window, an
 * icon decoded from PNG through libspng, the grant and the page scripts. run_context_thread runs
 * such a build on its own pthread with a large stack and joins it at once. It passes back the
 * context, or the exception's text.
 */
#include "shell/app_context.hpp"

#include "shell/bridge_script.hpp"

#include <pthread.h>
#include <spng.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>

namespace cq::shell {

// Returns the first window with that label, or null.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) {
            return &w;
        }
    }
    return nullptr;
}

// Three decimal parts joined by single dots, with nothing before or after: "1.2.3" parses, while
// "1.2", "1.02.3" and "1.2.3-rc" do not.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
        // No leading zeros, no sign.
        if (p == end || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9')) {
            return std::nullopt;
        }
        // from_chars into an unsigned takes no sign, so "-1" fails with next == p; a part too
        // large for unsigned reports an error and fails.
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p) {
            return std::nullopt;
        }
        p = next;
    }
    if (p != end) {
        return std::nullopt;
    }
    return v;
}

std::string program_name(const PackageInfo& package) {
    std::string out;
    for (unsigned char c : package.name) {
        // Each byte is lowered with std::tolower; only ' ' becomes '-', and other blanks stay.
        out += c == ' ' ? '-' : static_cast<char>(std::tolower(c));
    }
    return out;
}

std::optional<RgbaImage> decode_png(std::string_view png) {
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
    if (!ctx) {
        return std::nullopt;
    }
    // The library refuses images wider or taller than 4096 pixels.
    spng_set_image_limits(ctx.get(), 4096, 4096);
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
        return std::nullopt;
    }
    spng_ihdr ihdr{};
    size_t size = 0;
    // The library gives the buffer size for 8-bit RGBA, whatever the source format.
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        return std::nullopt;
    }
    RgbaImage img;
    img.width = static_cast<int>(ihdr.width);
    img.height = static_cast<int>(ihdr.height);
    img.rgba.resize(size);
    // SPNG_DECODE_TRNS applies a tRNS transparency chunk to the alpha channel.
    if (spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) !=
        0) {
        return std::nullopt;
    }
    return img;
}

AppContext build_context(const EmbeddedFiles& files) {
    AppContext c;
    c.product_name = kProductName;
    c.version = kVersionText;
    c.identifier = kIdentifier;
    const auto version = parse_semver(kVersionText);
    // kVersionText is fixed at build time, so this throws only when that constant is not SemVer.
    if (!version) {
        throw std::logic_error("la versión del programa no es SemVer");
    }
    c.package = PackageInfo{kProductName, *version, "you",
                            "Companion app that clips and analyses your deaths", "app"};
    c.windows.push_back(WindowConfig{kMainLabel, "index.html", "Corvantiquell", 800, 600});
    c.page_folder = "../src";
    c.script_bridge = true;
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    // A missing icon file or an unreadable PNG leaves default_icon empty instead of failing.
    if (auto png = app_icon_files().read("/32x32.png")) {
        c.default_icon = decode_png(*png);
    }
    // Only the address is kept, so `files` has to outlive the context.
    c.files = &files;
    c.grant = build_grant();
    // The bridge script creates window.cqShell.dialog, which the dialog script then extends, so
    // the bridge script has to come first.
    c.page_scripts = {std::string(bridge_script()), std::string(dialog_script())};
    return c;
}

namespace {

// Handed to the thread through a void*; it lives on run_context_thread's frame.
struct ThreadJob {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::string what;
};

void* context_thread_body(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // Named from inside, so the name is in place before any of the work runs.
    pthread_setname_np(pthread_self(), "cq-app-context");
    // Every exception is caught here, so nothing thrown leaves the C thread entry; result stays
    // empty on failure.
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        job->what = e.what();
    } catch (...) {
        job->what = "excepción desconocida";
    }
    return nullptr;
}

}  // namespace

std::expected<AppContext, ContextThreadError> run_context_thread(
    const std::function<AppContext()>& build, std::string* what) {
    ThreadJob job{&build, std::nullopt, {}};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return std::unexpected(ContextThreadError::cannot_start);
    }
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, kContextStackSize) == 0 &&
                         pthread_create(&thread, &attr, &context_thread_body, &job) == 0;
    // The attributes are destroyed whether creation succeeded or not; a thread already created
    // does not depend on them.
    pthread_attr_destroy(&attr);
    if (!started) {
        return std::unexpected(ContextThreadError::cannot_start);
    }
    // Joined at once: job, and the build it points to, stay valid only while this frame and the
    // caller's do.
    pthread_join(thread, nullptr);
    // An empty result means the build threw.
    if (!job.result) {
        if (what != nullptr) {
            *what = job.what;
        }
        return std::unexpected(ContextThreadError::failed);
    }
    return std::move(*job.result);
}

}  // namespace cq::shell
