/*
 * Serves a line-based JSON protocol on the GLib main loop: on_stdin gathers bytes from standard
 * input into lines, control picks the action for each, and write_control_line sends the answers.
 * Window operations answer at once, while eval and the tray requests start an asynchronous call
 * and answer from its callback. A tray menu click takes two bus calls in a row, first the layout
 * to find the item's id, then the event. Answers carry no id, so a caller pairs them with requests
 * by waiting for one before sending the next.
 */
#include "control.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/desktop.hpp"

namespace kavel::test {

namespace {

using namespace kavel::shell;

void answer_ok(json::Value value) { write_control_line({ { "ok", true }, { "value", std::move(value) } }); }
void answer_error(std::string text) { write_control_line({ { "ok", false }, { "error", std::move(text) } }); }

// GTK puts a popped-up menu in a toplevel window of its own, so an open menu shows as a toplevel
// whose child is a mapped GtkMenu.
bool menu_open()
{
    bool open = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            open = true;
    }
    // The list itself belongs to the caller but the widgets in it do not, so only the list is
    // freed.
    g_list_free(toplevels);
    return open;
}

// Finishes an eval. The page hands back JSON text, so a script returning 1 + 1 arrives as the
// string "2" and is answered as the number 2.
void on_js_done(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A script that throws, or whose promise is rejected, ends here with the message in error.
    if (!value) {
        answer_error(error ? error->message : "failed");
        g_clear_error(&error);
        return;
    }
    // Stays null when the script's result was undefined, which arrives as a non-string, or when
    // the text does not parse.
    json::Value out = nullptr;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (text) {
            auto parsed = json::parse_strict(text);
            if (parsed)
                out = std::move(*parsed);
            g_free(text);
        }
    }
    g_object_unref(value);
    answer_ok(std::move(out));
}

// The tray as a tray host reaches it: method calls to this process's item on the session bus.
// They go out through the bus daemon and come back to the main loop, so nothing here waits.
std::string tray_service() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// Returns a reference the caller must drop, or null with the reason in error.
GDBusConnection* session_bus(std::string& error)
{
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (!bus) {
        error = failure ? failure->message : "no session bus";
        g_clear_error(&failure);
    }
    return bus;
}

// Answers a tray request once the item has replied; the reply's content is not used, only that the
// call succeeded.
void on_tray_call_done(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        answer_error(error ? error->message : "the call failed");
        g_clear_error(&error);
        return;
    }
    g_variant_unref(reply);
    answer_ok(nullptr);
}

// The click's request was already answered in on_layout, so a failure goes out as a note without
// "ok"; a second answer would be taken for that of the next request.
void on_click_done(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        write_control_line({ { "tray_click_failed", error ? error->message : "the call failed" } });
        g_clear_error(&error);
        return;
    }
    g_variant_unref(reply);
}

void tray_method(const std::string& method)
{
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus)
        return answer_error(error);
    // The two integers are the screen position that the item's methods take. The answer comes from
    // on_tray_call_done, at the latest when the 10000 ms time-out fails the call.
    g_dbus_connection_call(bus, tray_service().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
        method.c_str(), g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        on_tray_call_done, nullptr);
    // The pending call keeps its own reference to the connection, so this one can go now.
    g_object_unref(bus);
}

// The menu item's numeric id in the exported layout, found by its text.
int menu_item_id(GVariant* layout_reply, const std::string& label)
{
    guint revision = 0;
    GVariant* layout = nullptr;
    // The reply is a revision and the root node, and a node is an id, its properties and its
    // children.
    g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &layout);
    // Member 2 of the root is its child array. Only these direct children are searched, so an item
    // inside a submenu is not found and gives -1.
    GVariant* children = g_variant_get_child_value(layout, 2);
    int found = -1;
    for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
        // Each child is wrapped in a variant and has to be unboxed before it can be read as a
        // node.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int id = 0;
        GVariant* props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
        const char* text = nullptr;
        // "&s" borrows the text from props, so it must be compared before props is released below.
        if (g_variant_lookup(props, "label", "&s", &text) && label == text)
            found = id;
        g_variant_unref(props);
        g_variant_unref(grand);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return found;
}

// Carries a click request from tray_menu to on_layout: the item as the request named it, for the
// note, and the label to look up in the layout.
struct MenuClick {
    std::string item;
    std::string label;
};

void on_layout(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes over the object allocated in tray_menu, so it is freed on every way out of this
    // callback.
    std::unique_ptr<MenuClick> click(static_cast<MenuClick*>(data));
    const std::string* label = &click->label;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        answer_error(error ? error->message : "GetLayout failed");
        g_clear_error(&error);
        return;
    }
    const int id = menu_item_id(reply, *label);
    g_variant_unref(reply);
    if (id < 0)
        return answer_error("no menu item \"" + *label + "\"");
    // Answered once the click is on its way: "quit" may end the program before the click's reply
    // could come back. A click that fails is told as a note.
    write_control_line({ { "tray_click", click->item }, { "at", monotonic_ms() } });
    // The event's arguments are the item's id, the event name, an unused data value and a
    // timestamp of 0.
    g_dbus_connection_call(G_DBUS_CONNECTION(source), tray_service().c_str(), "/MenuBar", "com.canonical.dbusmenu",
        "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, on_click_done, nullptr);
    answer_ok(nullptr);
}

// Starts a click by asking for the menu's layout. The exported menu knows its items by number, so
// the request's item is first turned into the text that on_layout searches for.
void tray_menu(const std::string& item)
{
    std::string label;
    if (item == show_item_id)
        label = show_item_text;
    else if (item == quit_item_id)
        label = quit_item_text;
    else
        return answer_error("no tray menu item " + item);
    std::string error;
    GDBusConnection* bus = session_bus(error);
    if (!bus)
        return answer_error(error);
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties, the label among them.
    g_dbus_connection_call(bus, tray_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, on_layout, new MenuClick { item, label });
    g_object_unref(bus);
}

void screenshot(Window& window, const std::string& path)
{
    // A window has no GdkWindow until it is realized, so there is nothing to capture before that.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (!gdk)
        return answer_error("not realized");
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot)
        return answer_error("no pixels");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
        std::string message = error ? error->message : "not saved";
        g_clear_error(&error);
        return answer_error(message);
    }
    answer_ok(nullptr);
}

// Runs before any script of the page, so nothing the page does at its start goes unseen. User
// scripts are not subject to the page's policy.
constexpr const char* watch_script = R"(
(() => {
    const seen = { violations: [], errors: [] };
    Object.defineProperty(window, "__kavelWatch", { value: seen });
    document.addEventListener("securitypolicyviolation",
        (event) => seen.violations.push(event.violatedDirective + " " + event.blockedURI), true);
    for (const level of ["error", "warn"]) {
        const original = console[level];
        console[level] = (...args) => {
            seen.errors.push(level + ": " + args.map(String).join(" "));
            original.apply(console, args);
        };
    }
    window.addEventListener("error", (event) => seen.errors.push("uncaught: " + event.message));
    window.addEventListener("unhandledrejection", (event) => seen.errors.push("unhandled: " + String(event.reason)));
})();
)";

// Registers the scripts with the view's content manager, which runs them on later loads; a page
// that is already loaded is not touched. The recorder is added first so that it is in place when
// the extra script runs.
void watch(Window& window, const std::string& extra)
{
    for (const std::string& source : { std::string(watch_script), extra }) {
        if (source.empty())
            continue;
        // Injected into the top frame only, at document start; the two null lists leave the script
        // unrestricted by address.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window.web_view()), script);
        webkit_user_script_unref(script);
    }
}

// A key pressed and let go on the keyboard, as the window system delivers it: through the window
// to its focused widget, the web view, which hands it to the page like a user's key.
void key(Window& window, const std::string& name, bool shift)
{
    // With Shift held, the Tab key produces the symbol ISO_Left_Tab, so Shift+Tab has to be sent
    // under that name to look like a real key press.
    const guint keyval = gdk_keyval_from_name(shift && name == "Tab" ? "ISO_Left_Tab" : name.c_str());
    if (keyval == GDK_KEY_VoidSymbol)
        return answer_error("no key " + name);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (!gdk)
        return answer_error("not realized");
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Stays 0 when the keymap has no physical key for this symbol; the event then carries the
    // symbol alone.
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(
            gdk_keymap_get_for_display(gdk_window_get_display(gdk)), keyval, &keys, &count)
        && count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // Key events go to the window's focused widget, so without this the key could end up somewhere
    // other than the page.
    gtk_widget_grab_focus(GTK_WIDGET(window.web_view()));
    for (const GdkEventType type : { GDK_KEY_PRESS, GDK_KEY_RELEASE }) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops the event's reference to its window, so the event needs one of its
        // own.
        event->key.window = GDK_WINDOW(g_object_ref(gdk));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = shift ? GDK_SHIFT_MASK : 0;
        event->key.keyval = keyval;
        event->key.hardware_keycode = code;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    answer_ok(nullptr);
}

// Runs one request. Each path must give exactly one answer, either here, in the helper it returns
// through, or later in a callback.
void control(App& app, const json::Value& request)
{
    const std::string op = request.value("op", "");
    // The tray requests and quit come before the window lookup because they have to work when
    // there is no main window.
    if (op == "tray")
        return tray_method(request.value("method", ""));
    if (op == "tray_menu")
        return tray_menu(request.value("item", ""));
    if (op == "quit") {
        app.exit(request.value("status", 0));
        return answer_ok(nullptr);
    }
    shell::Window* window = app.window(main_window_label);
    if (!window)
        return answer_error("no window");
    if (op == "state") {
        auto [width, height] = window->size();
        // Null until the view has been given something to load; it is reported as an empty text.
        const char* uri = webkit_web_view_get_uri(window->web_view());
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        return answer_ok({ { "visible", window->is_visible() },
            { "mapped", gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())) != 0 },
            { "minimized", window->is_minimized() },
            { "maximized", gtk_window_is_maximized(window->gtk_window()) != 0 }, { "focused", window->is_focused() },
            { "width", width }, { "height", height }, { "uri", uri ? uri : "" }, { "menu_open", menu_open() },
            { "xid", gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<uint64_t>(gdk_x11_window_get_xid(gdk)) : 0 } });
    }
    if (op == "eval") {
        // The result comes back as JSON text made in the page: a structured value would lose its
        // members' order on its way out of the web process.
        const std::string body = "const result = await (async () => {\n" + request.value("js", "")
            + "\n})();\nreturn result === undefined ? undefined : JSON.stringify(result);";
        // Length -1 marks the body as null-terminated. The answer is written by on_js_done, hence
        // the bare return.
        webkit_web_view_call_async_javascript_function(
            window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_js_done, nullptr);
        return;
    }
    if (op == "screenshot")
        return screenshot(*window, request.value("path", ""));
    if (op == "key")
        return key(*window, request.value("key", ""), request.value("shift", false));
    // These operations share the answer at the end, which says that the call was made. The window
    // system may carry out a change such as maximize later, so a caller checks the outcome with
    // "state".
    if (op == "minimize")
        window->minimize();
    else if (op == "watch")
        watch(*window, request.value("js", ""));
    else if (op == "show")
        window->show();
    else if (op == "hide")
        window->hide();
    else if (op == "close")
        window->close();
    else if (op == "maximize")
        gtk_window_maximize(window->gtk_window());
    else if (op == "unmaximize")
        gtk_window_unmaximize(window->gtk_window());
    else if (op == "resize")
        window->resize(request.value("width", 0), request.value("height", 0));
    else if (op == "load")
        webkit_web_view_load_uri(window->web_view(), request.value("uri", "").c_str());
    else
        return answer_error("unknown op " + op);
    answer_ok(nullptr);
}

// What on_stdin keeps between calls: the app, and the bytes of a line whose end has not arrived
// yet.
struct Input {
    App app;
    std::string buffer;
};

// A read may hold part of a line or several. After {"op":"sh the buffer just waits; when ow"} and
// a newline follow, one request is run and the rest stays for the next round.
gboolean on_stdin(gint fd, GIOCondition, gpointer data)
{
    auto* input = static_cast<Input*>(data);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        // The test has gone: so do we.
        input->app.exit(0);
        // A closed input stays ready, so keeping the source would call this again and again.
        return G_SOURCE_REMOVE;
    }
    input->buffer.append(chunk, static_cast<size_t>(n));
    for (auto newline = input->buffer.find('\n'); newline != std::string::npos; newline = input->buffer.find('\n')) {
        const std::string line = input->buffer.substr(0, newline);
        // The line leaves the buffer before it is handled, newline included, so each line is
        // handled once.
        input->buffer.erase(0, newline + 1);
        auto request = json::parse_strict(line);
        if (!request || !request->is_object())
            answer_error("bad request");
        else
            control(input->app, *request);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void write_control_line(const json::Value& value)
{
    // A value that cannot be written as JSON still yields a line, so the reader is not left
    // waiting for an answer.
    auto text = json::write_compact(value);
    std::string line = (text ? *text : std::string(R"({"ok":false,"error":"unwritable"})")) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void start_control(shell::App app)
{
    // Lives as long as the program.
    auto* input = new Input { std::move(app), {} };
    // Watches for hang-up as well as data, so that a closed pipe also reaches the end-of-input
    // branch in on_stdin.
    g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, input);
}

} // namespace kavel::test
