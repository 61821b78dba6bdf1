#include "shell/page_server.hpp"

#include <string>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/channel.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

bool is_own_page(std::string_view uri)
{
    return uri == page_origin
        || (uri.starts_with(page_origin) && uri.size() > page_origin.size() && uri[page_origin.size()] == '/');
}

void respond(WebKitURISchemeRequest* request, unsigned status, const char* reason, std::string_view type,
    std::string body, std::initializer_list<Header> headers)
{
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    std::string content_type(type);
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml")
        content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const Header& header : headers)
        soup_message_headers_append(soup_headers, header.name, header.value.c_str());
    soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

namespace {

// How often the web process weighs its own memory footprint against WebKit's thresholds.
constexpr double footprint_poll_seconds = 300;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<ShellState*>(data);
    const std::string& policy = shell->context.policy;
    std::string path;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        const char* host = g_uri_get_host(uri);
        if (host && std::string_view(host) == "localhost") {
            if (char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
                path = decoded;
                g_free(decoded);
            }
        }
        g_uri_unref(uri);
    }
    if (path.empty() || path == "/")
        path = "/" + shell->context.manifest.window.url;
    const Asset* asset = path.starts_with("/") ? shell->context.page->find(path) : nullptr;
    if (asset) {
        if (auto bytes = decompress(*asset)) {
            respond(request, 200, "OK", media_type(path), std::move(*bytes), { { "Content-Security-Policy", policy } });
            return;
        }
        respond(request, 500, "Internal Server Error", "text/plain", "The embedded file is damaged.",
            { { "Content-Security-Policy", policy } });
        return;
    }
    respond(request, 404, "Not Found", "text/plain", "Not found", { { "Content-Security-Policy", policy } });
}

// Secure so that the page gets the secure-context APIs (the clipboard); CORS-enabled so that module
// scripts load from the page's scheme and the page may fetch from the channel's.
void serve_scheme(WebKitWebContext* context, std::string_view name, void (*handler)(WebKitURISchemeRequest*, void*),
    ShellState& shell)
{
    const std::string scheme(name);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handler, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        // The view shows our page and nothing else.
        if (is_own_page(target) || target == "about:blank" || target == "about:srcdoc")
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

} // namespace

WebKitWebContext* make_web_context(ShellState& shell)
{
    const std::string& id = shell.context.manifest.identifier;
    const std::string data = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The web process weighs its own memory footprint by reading and parsing /proc/self/smaps,
    // some 20 ms each time; at WebKit's default of every 30 s that was half of what the program
    // spent while idle. Our one page stays far below the thresholds, and pressure on the whole
    // system still reaches the web process from WebKit's own monitor in this process, so the
    // footprint is weighed every few minutes only.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, footprint_poll_seconds);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    serve_scheme(context, page_scheme, on_scheme_request, shell);
    serve_scheme(context, channel_scheme, take_channel_request, shell);
    return context;
}

void apply_navigation_policy(WebKitWebView* view)
{
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

} // namespace kavel::shell
