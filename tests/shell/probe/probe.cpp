// A test program on the shell: the program's window, tray, single instance and start at sign-in,
// plus a few test commands for the page, and a control channel on standard input and output (one
// JSON request a line in, one JSON answer a line out) through which the tests look at the window
// and drive the web view.
//
//   kavel-shell-probe [--page=program] [any other arguments, "--hidden" among them]

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/desktop.hpp"

namespace kavel::test {
const shell::AssetTable& probe_page();
}

namespace {

using namespace kavel;
using namespace kavel::shell;

void answer(json::Value value)
{
    auto text = json::write_compact(value);
    std::string line = (text ? *text : std::string(R"({"ok":false,"error":"unwritable"})")) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void answer_ok(json::Value value) { answer({ { "ok", true }, { "value", std::move(value) } }); }
void answer_error(std::string text) { answer({ { "ok", false }, { "error", std::move(text) } }); }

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
    g_list_free(toplevels);
    return open;
}

void on_js_done(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        answer_error(error ? error->message : "failed");
        g_clear_error(&error);
        return;
    }
    json::Value out = nullptr;
    if (!jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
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

void control(App& app, const json::Value& request)
{
    shell::Window* window = app.window("main");
    const std::string op = request.value("op", "");
    if (!window)
        return answer_error("no window");
    if (op == "state") {
        auto [width, height] = window->size();
        const char* uri = webkit_web_view_get_uri(window->web_view());
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        return answer_ok({ { "visible", window->is_visible() }, { "mapped", gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window())) != 0 },
            { "minimized", window->is_minimized() }, { "maximized", gtk_window_is_maximized(window->gtk_window()) != 0 },
            { "focused", window->is_focused() }, { "width", width },
            { "height", height }, { "uri", uri ? uri : "" }, { "menu_open", menu_open() },
            { "xid", gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<uint64_t>(gdk_x11_window_get_xid(gdk)) : 0 } });
    }
    if (op == "eval") {
        const std::string body = request.value("js", "");
        webkit_web_view_call_async_javascript_function(
            window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_js_done, nullptr);
        return;
    }
    if (op == "minimize")
        window->minimize();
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
    else if (op == "screenshot") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        if (!gdk)
            return answer_error("not realized");
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
        if (!shot)
            return answer_error("no pixels");
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(shot, request.value("path", "").c_str(), "png", &error, nullptr);
        g_object_unref(shot);
        if (!saved) {
            std::string message = error ? error->message : "not saved";
            g_clear_error(&error);
            return answer_error(message);
        }
    } else if (op == "quit")
        app.exit(request.value("status", 0));
    else
        return answer_error("unknown op " + op);
    answer_ok(nullptr);
}

struct Input {
    App app;
    std::string buffer;
};

gboolean on_stdin(gint fd, GIOCondition, gpointer data)
{
    auto* input = static_cast<Input*>(data);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        // The test has gone: so do we.
        input->app.exit(0);
        return G_SOURCE_REMOVE;
    }
    input->buffer.append(chunk, static_cast<size_t>(n));
    for (auto newline = input->buffer.find('\n'); newline != std::string::npos; newline = input->buffer.find('\n')) {
        const std::string line = input->buffer.substr(0, newline);
        input->buffer.erase(0, newline + 1);
        auto request = json::parse_strict(line);
        if (!request || !request->is_object())
            answer_error("bad request");
        else
            control(input->app, *request);
    }
    return G_SOURCE_CONTINUE;
}

// The page's test commands.
bool test_commands(App app, Invocation& call)
{
    if (call.command == "echo") {
        call.responder.resolve(call.args);
        return true;
    }
    if (call.command == "fail") {
        call.responder.reject(call.args.value("text", "It failed."));
        return true;
    }
    if (call.command == "later") {
        std::thread([responder = call.responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            responder.resolve({ { "late", true } });
        }).detach();
        return true;
    }
    if (call.command == "emit_from_thread") {
        std::thread([app, responder = call.responder, event = call.args.value("event", ""),
                        payload = call.args.value("payload", json::Value())] {
            app.emit(event, payload);
            responder.resolve(nullptr);
        }).detach();
        return true;
    }
    if (call.command == "drop")
        return true; // taken, never answered: the shell must still settle the call
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bool program_page = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--page=program") == 0)
            program_page = true;
    auto context = build_context(program_page ? embedded_page() : kavel::test::probe_page());
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().text().c_str());
        return 101;
    }
    Builder builder;
    register_instance_plugins(builder);
    builder.window_event_handlers.push_back(on_window_event);
    std::shared_ptr<Input> input;
    builder.setup = [&input](App& app) -> Result<void> {
        input = std::make_shared<Input>(Input { app, {} });
        g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, input.get());
        return setup_tray(app, [](App app) { app.exit(0); });
    };
    std::optional<App> handle;
    builder.invoke_handler = [&handle](Invocation& call) { return test_commands(*handle, call); };
    auto application = Application::build(std::move(builder), std::move(*context), argc, argv);
    if (!application) {
        std::fprintf(stderr, "error while building Tovrin Kavel Connect: %s\n", application.error().text().c_str());
        return 1;
    }
    handle = application->handle();
    answer({ { "started", true }, { "pid", static_cast<int>(getpid()) } });
    return application->run([](App&, RunEvent) { answer({ { "exit_event", true } }); });
}
