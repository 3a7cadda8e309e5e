/*
 * Checks a page's request to open a child window and turns the JSON into ChildWindowOptions. The
 * label must be a short token that is not the main label. The url must parse as http or https with
 * a non-empty host. Width and height fall back to 800 by 600. Every refusal returns a Spanish
 * message text instead of options.
 */
#include "shell/child_window_options.hpp"

#include "shell/app_context.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace cq::shell {

namespace {

// A label is 1 to 64 characters of ASCII letters, digits, '-', '_', '/' and ':', so "win-1" or
// "tools/log" pass, while "a b" or any byte above ASCII fails.
bool valid_label(const std::string& label) {
    if (label.empty() || label.size() > 64) {
        return false;
    }
    for (unsigned char c : label) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '/' && c != ':') {
            return false;
        }
    }
    return true;
}

// A missing or null key yields the fallback. Otherwise the value must be a number from 1 to 10000,
// and the negated >= test also refuses NaN. Fractions are truncated, so 799.9 becomes 799.
std::expected<int, std::string> read_size(const Json& opts, const char* key, int fallback) {
    if (!opts.contains(key) || opts[key].is_null()) {
        return fallback;
    }
    const auto& v = opts[key];
    if (!v.is_number() || !(v.get<double>() >= 1.0) || v.get<double>() > 10000.0) {
        return std::unexpected(fmt::format("tamaño de ventana no válido: {}", key));
    }
    return static_cast<int>(v.get<double>());
}

}  // namespace

std::expected<ChildWindowOptions, std::string> parse_child_window_args(const Json& args) {
    ChildWindowOptions o;
    if (!args.contains("label") || !args["label"].is_string()) {
        return std::unexpected(std::string("falta la etiqueta de la ventana"));
    }
    o.label = args["label"].get<std::string>();
    if (!valid_label(o.label)) {
        return std::unexpected(std::string("etiqueta de ventana no válida"));
    }
    if (o.label == kMainLabel) {
        return std::unexpected(std::string("la ventana \"main\" ya existe"));
    }
    const Json opts = args.contains("options") ? args["options"] : Json::object();
    if (!opts.is_object()) {
        return std::unexpected(std::string("opciones de ventana no válidas"));
    }
    if (!opts.contains("url") || !opts["url"].is_string()) {
        return std::unexpected(std::string("falta la dirección de la ventana"));
    }
    o.url = opts["url"].get<std::string>();
    GUri* uri = g_uri_parse(o.url.c_str(), G_URI_FLAGS_NONE, nullptr);
    const char* scheme = uri != nullptr ? g_uri_get_scheme(uri) : nullptr;
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    const bool web =
        scheme != nullptr &&
        (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0) &&
        host != nullptr && *host != '\0';
    if (uri != nullptr) {
        g_uri_unref(uri);
    }
    if (!web) {
        return std::unexpected(
            std::string("solo se pueden abrir direcciones http o https en una ventana"));
    }
    if (opts.contains("title") && !opts["title"].is_null()) {
        if (!opts["title"].is_string()) {
            return std::unexpected(std::string("título de ventana no válido"));
        }
        o.title = opts["title"].get<std::string>();
    }
    // Both sizes are read before either is checked, so when both are bad the width error is the
    // one reported.
    auto w = read_size(opts, "width", 800);
    auto h = read_size(opts, "height", 600);
    if (!w) {
        return std::unexpected(w.error());
    }
    if (!h) {
        return std::unexpected(h.error());
    }
    o.width = *w;
    o.height = *h;
    return o;
}

}  // namespace cq::shell
