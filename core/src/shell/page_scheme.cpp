/*
 * Serves the page files for the app scheme from the embedded file table. register_app_scheme marks
 * the scheme secure and routes each request to serve. serve checks that the requesting view is the
 * main view, turns the URI into a key with request_key, and reads that key from the table. It then
 * answers through respond, with a type from content_type_for. If any of these steps fails, the
 * answer is a 404.
 */
#include "shell/page_scheme.hpp"

#include "shell/app_context.hpp"
#include "shell/shell_app.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace cq::shell {

// Only the final extension counts, and case matters, so "app.JS" falls through to
// application/octet-stream.
std::string_view content_type_for(std::string_view path) {
    if (path.ends_with(".html")) {
        return "text/html";
    }
    if (path.ends_with(".css")) {
        return "text/css";
    }
    if (path.ends_with(".js")) {
        return "text/javascript";
    }
    return "application/octet-stream";
}

namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
             std::string body) {
    // g_bytes_new copies the body, so the string may go away once respond returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Also as a header, so the page's own fetches see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    // no-store stops the view from caching, so each load reads the table again.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::optional<std::string> request_key(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> key;
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && g_ascii_strcasecmp(host, "localhost") == 0) {
        key = g_uri_get_path(uri);
    }
    g_uri_unref(uri);
    return key;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    const EmbeddedFiles* files = app->context().files;
    std::optional<std::string> body;
    std::optional<std::string> key;
    // Requests from another view, or when there is no file table, leave body empty and fall to the
    // 404.
    if (webkit_uri_scheme_request_get_web_view(request) == app->main_view() && files != nullptr) {
        key = request_key(request);
        if (key) {
            body = files->read(*key);
        }
    }
    if (!body) {
        respond(request, 404, "Not Found", "text/plain", "not found");
        return;
    }
    // key is always set here, because body is only read after a key was found.
    respond(request, 200, "OK", content_type_for(*key), std::move(*body));
}

}  // namespace

void register_app_scheme(ShellApp& app) {
    WebKitWebContext* web = webkit_web_context_get_default();
    // Secure, so the page gets what a secure origin gets (the clipboard among others).
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web), kAppScheme);
    // serve casts the user data back to ShellApp, and no destroy notify is given, so the app must
    // stay alive while the scheme is in use.
    webkit_web_context_register_uri_scheme(web, kAppScheme, &serve, &app, nullptr);
}

}  // namespace cq::shell
