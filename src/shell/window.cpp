#include "shell/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/channel.hpp"
#include "shell/page_server.hpp"
#include "shell/shell_state.hpp"

namespace kavel::shell {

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

namespace {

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
    for (const auto& handler : window->shell->builder.window_event_handlers)
        handler(window->facade, event);
    if (event.close_prevented())
        return TRUE;
    // Nothing kept it: the only window closes and the program ends.
    gtk_widget_hide(window->window);
    App(window->shell->shared_from_this()).exit(0);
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

} // namespace

void create_main_window(ShellState& shell)
{
    const WindowConfig& config = shell.context.manifest.window;
    auto window = std::make_unique<Window::Impl>();
    window->label = config.label;
    window->shell = &shell;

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
    if (GdkPixbuf* icon = pixbuf_from_png(shell.context.default_icon)) {
        gtk_window_set_icon(GTK_WINDOW(gtk), icon);
        g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_channel(content, *window);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
        "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    window->view = WEBKIT_WEB_VIEW(view);
    apply_navigation_policy(window->view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    gtk_container_add(GTK_CONTAINER(gtk), view);
    gtk_widget_show(view);
    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete_event), window.get());

    if (config.maximized)
        gtk_window_maximize(GTK_WINDOW(gtk));
    if (config.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(gtk));
    shell.main_window = std::move(window);
    if (config.visible) {
        gtk_widget_show(gtk);
        if (config.focus)
            shell.main_window->facade.set_focus();
    }
}

} // namespace kavel::shell
