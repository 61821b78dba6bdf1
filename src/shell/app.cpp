#include "shell/app.hpp"

#include <atomic>
#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "shell/policy.hpp"
#include "shell/single_instance.hpp"

namespace kavel::shell {

std::string_view embedded_default_icon();

namespace {

constexpr std::string_view scheme = "kavel";
constexpr std::string_view origin = "kavel://localhost";

bool is_own_uri(std::string_view uri)
{
    return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
}

bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

// Runs `fn` on the main loop, from any thread.
void on_main(std::function<void()> fn)
{
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

} // namespace

Result<Context> build_context(const AssetTable& page)
{
    auto manifest = parse_manifest(embedded_manifest_text());
    if (!manifest)
        return fail(std::move(manifest.error()));
    auto permissions = Permissions::from_grants(manifest->grants);
    if (!permissions)
        return fail(std::move(permissions.error()));
    if (!page.find("/" + manifest->window.url))
        return fail(fmt::format("the embedded page has no {}", manifest->window.url));
    Context context { std::move(*manifest), std::move(*permissions), &page, {}, embedded_default_icon() };
    context.policy = policy_with_hashes(context.manifest.csp, page.script_hashes);
    return context;
}

// ---------------------------------------------------------------------------------------------
// The application's state.

struct Window::Impl {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    App::Impl* app = nullptr;
    std::map<uint64_t, std::string> listeners; // id -> event name, for the page now loaded
    Window facade { this };
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
    Context context;
    Builder builder;
    std::vector<std::string> args;

    std::mutex states_mutex;
    std::unordered_map<std::type_index, std::any> states;

    std::atomic<bool> running { true };
    int exit_status = 0;
    GMainLoop* loop = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::unique_ptr<Window::Impl> main_window;
    std::optional<AutostartEntry> autostart;
    SingleInstance instance;
    uint64_t next_listener = 1;
    std::mutex keep_mutex;
    std::vector<std::shared_ptr<void>> kept;
};

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
    std::shared_ptr<App::Impl> app;
    WebKitScriptMessageReply* reply = nullptr; // owned; touched on the main thread only
    JSCContext* js = nullptr;                  // the message's context, owned; main thread only
    std::string command;
    std::atomic<bool> answered { false };

    void send(bool ok, json::Value value)
    {
        json::Value envelope = { { "ok", ok }, { "value", std::move(value) } };
        auto text = json::write_compact(envelope);
        if (!text)
            text = std::string(R"({"ok":false,"value":"The answer cannot be written as JSON."})");
        WebKitScriptMessageReply* r = reply;
        JSCContext* js_context = js;
        reply = nullptr;
        js = nullptr;
        on_main([app = this->app, r, js_context, text = std::move(*text)] {
            if (app->running) {
                // As text: a structured value loses its members' order on its way to the page.
                JSCValue* value = jsc_value_new_string(js_context, text.c_str());
                webkit_script_message_reply_return_value(r, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(js_context);
        });
    }

    ~State()
    {
        if (!answered.exchange(true))
            send(false, fmt::format("The command {} gave no answer.", command));
    }
};

void Responder::resolve(json::Value value) const
{
    if (!m_state->answered.exchange(true))
        m_state->send(true, std::move(value));
}

void Responder::reject(std::string text) const
{
    if (!m_state->answered.exchange(true))
        m_state->send(false, json::Value(std::move(text)));
}

bool Responder::answered() const { return m_state->answered; }

// ---------------------------------------------------------------------------------------------
// Window

const std::string& Window::label() const { return m_impl->label; }
void Window::show() { gtk_widget_show(m_impl->window); }
void Window::hide() { gtk_widget_hide(m_impl->window); }
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(m_impl->window)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(m_impl->window)); }

void Window::set_focus()
{
    GtkWindow* window = GTK_WINDOW(m_impl->window);
    guint32 time = GDK_CURRENT_TIME;
    // A fresh server time: window managers refuse focus requests without one.
    GdkWindow* gdk_window = gtk_widget_get_window(m_impl->window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(window, time);
}

void Window::resize(int width, int height) { gtk_window_resize(GTK_WINDOW(m_impl->window), width, height); }
void Window::close() { gtk_window_close(GTK_WINDOW(m_impl->window)); }
bool Window::is_visible() const { return gtk_widget_get_visible(m_impl->window); }

bool Window::is_minimized() const
{
    GdkWindow* gdk_window = gtk_widget_get_window(m_impl->window);
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

bool Window::is_focused() const { return gtk_window_is_active(GTK_WINDOW(m_impl->window)); }

std::pair<int, int> Window::size() const
{
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_impl->window), &width, &height);
    return { width, height };
}

GtkWindow* Window::gtk_window() const { return GTK_WINDOW(m_impl->window); }
WebKitWebView* Window::web_view() const { return m_impl->view; }

// ---------------------------------------------------------------------------------------------
// App

void App::emit(std::string_view event, const json::Value& payload) const
{
    json::Value message = { { "event", std::string(event) }, { "payload", payload } };
    auto text = json::write_compact(message);
    auto literal = text ? json::write_compact(json::Value(*text)) : text;
    if (!literal)
        return;
    on_main([impl = m_impl, event = std::string(event), script = "__kavel_deliver(" + *literal + ");"] {
        if (!impl->running || !impl->main_window)
            return;
        Window::Impl& w = *impl->main_window;
        bool listening = false;
        for (const auto& [id, name] : w.listeners)
            listening = listening || name == event;
        const char* uri = webkit_web_view_get_uri(w.view);
        if (!listening || !uri || !is_own_uri(uri))
            return;
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), bridge::world,
            "kavel://localhost/__channel", nullptr, nullptr, nullptr);
    });
}

void App::exit(int status) const
{
    on_main([impl = m_impl, status] {
        impl->exit_status = status;
        if (impl->loop)
            g_main_loop_quit(impl->loop);
    });
}

void App::post(std::function<void(App&)> task) const
{
    on_main([impl = m_impl, task = std::move(task)] {
        if (!impl->running)
            return;
        App app(impl);
        task(app);
    });
}

bool App::manage_any(std::type_index type, std::any value) const
{
    std::lock_guard lock(m_impl->states_mutex);
    return m_impl->states.emplace(type, std::move(value)).second;
}

std::optional<std::any> App::find_any(std::type_index type) const
{
    std::lock_guard lock(m_impl->states_mutex);
    auto it = m_impl->states.find(type);
    if (it == m_impl->states.end())
        return std::nullopt;
    return it->second;
}

const Manifest& App::manifest() const { return m_impl->context.manifest; }
std::string_view App::default_window_icon() const { return m_impl->context.default_icon; }
const std::vector<std::string>& App::args() const { return m_impl->args; }

Window* App::window(std::string_view label) const
{
    if (m_impl->main_window && m_impl->main_window->label == label)
        return &m_impl->main_window->facade;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The shell's own operations

namespace {

Result<std::string> string_arg(const json::Value& args, std::string_view key, std::string_view command)
{
    const auto it = args.find(key);
    if (it == args.end())
        return fail(fmt::format("command {} missing required key {}", command, key));
    auto value = json::read_as<std::string>(*it, key);
    if (!value)
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error().text()));
    return value;
}

void event_listen(App::Impl& app, Window::Impl& window, const json::Value& args, const Responder& responder)
{
    auto event = string_arg(args, "event", "listen");
    if (!event)
        return responder.reject(event.error().text());
    if (!valid_event_name(*event))
        return responder.reject(fmt::format(
            "invalid args `event` for command `listen`: event names hold only letters, digits, -, /, : and _"));
    const uint64_t id = app.next_listener++;
    window.listeners.emplace(id, *event);
    responder.resolve(id);
}

void event_unlisten(Window::Impl& window, const json::Value& args, const Responder& responder)
{
    auto event = string_arg(args, "event", "unlisten");
    if (!event)
        return responder.reject(event.error().text());
    const auto it = args.find("id");
    if (it == args.end())
        return responder.reject("command unlisten missing required key id");
    auto id = json::read_as<uint64_t>(*it, "id");
    if (!id)
        return responder.reject(fmt::format("invalid args `id` for command `unlisten`: {}", id.error().text()));
    if (auto found = window.listeners.find(*id); found != window.listeners.end() && found->second == *event)
        window.listeners.erase(found);
    responder.resolve(nullptr);
}

void autostart_operation(const AutostartEntry& entry, std::string_view command, const Responder& responder)
{
    if (command == "plugin:autostart|enable") {
        auto r = enable_autostart(entry);
        return r ? responder.resolve(nullptr) : responder.reject(r.error().text());
    }
    if (command == "plugin:autostart|disable") {
        auto r = disable_autostart(entry);
        return r ? responder.resolve(nullptr) : responder.reject(r.error().text());
    }
    auto r = autostart_enabled(entry);
    return r ? responder.resolve(*r) : responder.reject(r.error().text());
}

void dispatch(App::Impl& app, Window::Impl& window, std::string command, json::Value args, const Responder& responder)
{
    if (!args.is_object())
        return responder.reject(fmt::format("invalid args for command {}: expected an object", command));
    if (command.starts_with("plugin:")) {
        if (!app.context.permissions.allows(window.label, true, command))
            return responder.reject(Permissions::refusal(window.label, command));
        if (command == "plugin:event|listen")
            return event_listen(app, window, args, responder);
        if (command == "plugin:event|unlisten")
            return event_unlisten(window, args, responder);
        if (app.autostart
            && (command == "plugin:autostart|enable" || command == "plugin:autostart|disable"
                || command == "plugin:autostart|is_enabled"))
            return autostart_operation(*app.autostart, command, responder);
        return responder.reject(fmt::format("Command {} not found", command));
    }
    Invocation invocation { command, std::move(args), window.label, responder };
    if (!app.builder.invoke_handler || !app.builder.invoke_handler(invocation))
        responder.reject(fmt::format("Command {} not found", command));
}

// A message from the channel's world of the page: {cmd, args}.
gboolean on_channel_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<Window::Impl*>(data);
    App::Impl& app = *window->app;
    auto state = std::make_shared<Responder::State>();
    state->app = app.shared_from_this();
    state->reply = webkit_script_message_reply_ref(reply);
    // Answers are made in the message's own context: a context of our own in this process would
    // start a second script engine beside WebKit's, which stalls the view.
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    Responder responder(state);

    json::Value request;
    if (char* text = jsc_value_to_json(message, 0)) {
        auto parsed = json::parse_strict(text);
        g_free(text);
        if (parsed)
            request = std::move(*parsed);
    }
    const auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if (!request.is_object() || cmd == request.end() || !cmd->is_string()) {
        responder.reject("The request is not a command.");
        return TRUE;
    }
    state->command = cmd->get<std::string>();
    // The channel's world is only ever set up in our page's top frame; check the page anyway.
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!uri || !is_own_uri(uri)) {
        responder.reject(Permissions::refusal(window->label, state->command));
        return TRUE;
    }
    const auto args = request.find("args");
    dispatch(app, *window, state->command, args == request.end() ? json::Value::object() : *args, responder);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Serving the page

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string_view type,
    std::string body, const std::string& policy)
{
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    std::string content_type(type);
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml")
        content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* app = static_cast<App::Impl*>(data);
    const std::string& policy = app->context.policy;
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
        path = "/" + app->context.manifest.window.url;
    const Asset* asset = path.starts_with("/") ? app->context.page->find(path) : nullptr;
    if (asset) {
        if (auto bytes = decompress(*asset)) {
            respond(request, 200, "OK", media_type(path), std::move(*bytes), policy);
            return;
        }
        respond(request, 500, "Internal Server Error", "text/plain", "The embedded file is damaged.", policy);
        return;
    }
    respond(request, 404, "Not Found", "text/plain", "Not found", policy);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        // The view shows our page and nothing else.
        if (is_own_uri(target) || target == "about:blank" || target == "about:srcdoc")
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<Window::Impl*>(data)->listeners.clear();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<Window::Impl*>(data);
    WindowEvent event { WindowEvent::Kind::CloseRequested };
    for (const auto& handler : window->app->builder.window_event_handlers)
        handler(window->facade, event);
    if (event.close_prevented())
        return TRUE;
    // Nothing kept it: the only window closes and the program ends.
    gtk_widget_hide(window->window);
    App(window->app->shared_from_this()).exit(0);
    return TRUE;
}

GdkPixbuf* pixbuf_from_png(std::string_view png)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr)
        && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader))
            out = GDK_PIXBUF(g_object_ref(p));
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

WebKitWebContext* make_web_context(App::Impl& app)
{
    const std::string& id = app.context.manifest.identifier;
    const std::string data = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(scheme).c_str(), on_scheme_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure so that the page gets the secure-context APIs (the clipboard); CORS-enabled so that
    // module scripts load from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
    return context;
}

void create_main_window(App::Impl& app)
{
    const WindowConfig& config = app.context.manifest.window;
    auto window = std::make_unique<Window::Impl>();
    window->label = config.label;
    window->app = &app;

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = gtk;
    g_object_ref_sink(gtk);
    gtk_window_set_title(GTK_WINDOW(gtk), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry {};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(gtk), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(gtk), config.resizable);
    gtk_window_set_deletable(GTK_WINDOW(gtk), config.closable);
    gtk_window_set_decorated(GTK_WINDOW(gtk), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(gtk), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk), config.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(gtk), config.focus);
    if (GdkPixbuf* icon = pixbuf_from_png(app.context.default_icon)) {
        gtk_window_set_icon(GTK_WINDOW(gtk), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = { "kavel://localhost/*", nullptr };
    WebKitUserScript* channel = webkit_user_script_new_for_world(std::string(bridge::channel_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::world, allow, nullptr);
    WebKitUserScript* page = webkit_user_script_new(std::string(bridge::page_script).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, channel);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(channel);
    webkit_user_script_unref(page);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::handler, bridge::world);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge::handler).c_str(),
        G_CALLBACK(on_channel_message), window.get());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
        "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    window->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    gtk_container_add(GTK_CONTAINER(gtk), view);
    gtk_widget_show(view);
    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete_event), window.get());

    if (config.maximized)
        gtk_window_maximize(GTK_WINDOW(gtk));
    if (config.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(gtk));
    app.main_window = std::move(window);
    if (config.visible) {
        gtk_widget_show(gtk);
        if (config.focus)
            app.main_window->facade.set_focus();
    }
}

gboolean on_end_signal(gpointer data)
{
    App(static_cast<App::Impl*>(data)->shared_from_this()).exit(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Application

Result<Application> Application::build(Builder builder, Context context, int argc, char** argv)
{
    auto impl = std::make_shared<App::Impl>();
    for (int i = 0; i < argc; ++i)
        impl->args.emplace_back(argv[i]);
    impl->context = std::move(context);
    impl->builder = std::move(builder);

    // Before anything else: a second launch hands over and ends without a window of its own.
    if (impl->builder.single_instance) {
        HandOver self;
        self.args = impl->args;
        if (char* cwd = g_get_current_dir()) {
            self.cwd = cwd;
            g_free(cwd);
        }
        auto instance = SingleInstance::acquire(impl->context.manifest.identifier, self);
        if (!instance)
            return fail(std::move(instance.error()));
        if (!instance->is_first())
            std::exit(0);
        impl->instance = std::move(*instance);
    }

    if (!gtk_init_check(&argc, &argv))
        return fail("cannot open the display");
    g_set_application_name(impl->context.manifest.product_name.c_str());

    if (impl->builder.autostart_args)
        impl->autostart = autostart_entry(
            impl->context.manifest.identifier, impl->context.manifest.product_name, *impl->builder.autostart_args);

    impl->loop = g_main_loop_new(nullptr, FALSE);
    impl->web_context = make_web_context(*impl);

    if (impl->builder.single_instance) {
        std::weak_ptr<App::Impl> weak = impl;
        impl->instance.listen([weak](HandOver hand_over) {
            auto impl = weak.lock();
            if (!impl || !impl->running)
                return;
            App app(impl);
            impl->builder.single_instance(app, std::move(hand_over.args), std::move(hand_over.cwd));
        });
    }
    Application out;
    out.m_impl = std::move(impl);
    return out;
}

App Application::handle() const { return App(m_impl); }

namespace {

// The process ends right after the loop, and GDBus writes from a thread of its own: a reply already
// handed to it, such as the tray's answer to the click that chose "quit", would otherwise be lost
// and its caller told that the program left without answering.
void flush_session_bus()
{
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

} // namespace

int Application::run(std::function<void(App&, RunEvent)> on_run_event)
{
    App::Impl& impl = *m_impl;
    App app(m_impl);
    create_main_window(impl);

    if (impl.builder.setup) {
        auto result = impl.builder.setup(app);
        if (!result) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                result.error().text().c_str());
            impl.running = false;
            if (on_run_event)
                on_run_event(app, RunEvent::Exit);
            return 1;
        }
    }

    // Loaded only now, so no command can arrive before setup is done.
    webkit_web_view_load_uri(impl.main_window->view, (std::string(origin) + "/").c_str());

    // The session ends the program with SIGTERM; take it, and Ctrl+C, as an exit request.
    const guint term = g_unix_signal_add(SIGTERM, on_end_signal, &impl);
    const guint interrupt = g_unix_signal_add(SIGINT, on_end_signal, &impl);
    g_main_loop_run(impl.loop);
    g_source_remove(term);
    g_source_remove(interrupt);
    impl.running = false;
    if (on_run_event)
        on_run_event(app, RunEvent::Exit);
    flush_session_bus();
    return impl.exit_status;
}

void App::keep(std::shared_ptr<void> resource) const
{
    std::lock_guard lock(m_impl->keep_mutex);
    m_impl->kept.push_back(std::move(resource));
}

} // namespace kavel::shell
