#include "shell/tray.hpp"

#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

namespace kavel::shell {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

constexpr const char* item_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

struct Tray {
    App app;
    TrayConfig config;
    std::string id;
    std::string bus_name;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    guint host_signals_id = 0;
    GVariant* pixmap = nullptr; // a(iiay), floating reference sunk
    GtkWidget* menu = nullptr;
    DbusmenuServer* menu_server = nullptr;

    explicit Tray(App a)
        : app(std::move(a))
    {
    }
    ~Tray()
    {
        if (host_signals_id)
            g_dbus_connection_signal_unsubscribe(bus, host_signals_id);
        if (watch_id)
            g_bus_unwatch_name(watch_id);
        if (own_id)
            g_bus_unown_name(own_id);
        if (object_id)
            g_dbus_connection_unregister_object(bus, object_id);
        if (menu_server)
            g_object_unref(menu_server);
        if (menu)
            g_object_unref(menu);
        if (pixmap)
            g_variant_unref(pixmap);
        if (node)
            g_dbus_node_info_unref(node);
        if (bus)
            g_object_unref(bus);
    }
};

// The icon as the item's pixmap: 32-bit ARGB in network byte order.
GVariant* icon_pixmap(GdkPixbuf* pixbuf)
{
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string argb;
    argb.reserve(static_cast<size_t>(width * height * 4));
    for (int y = 0; y < height; ++y) {
        const guchar* row = pixels + y * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + x * 4;
            argb += static_cast<char>(p[3]);
            argb += static_cast<char>(p[0]);
            argb += static_cast<char>(p[1]);
            argb += static_cast<char>(p[2]);
        }
    }
    g_object_unref(rgba);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&builder, "(ii@ay)", width, height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// Pops the menu up where the host says the click was (screen coordinates). There is no GTK event
// behind a D-Bus call, so the menu is placed against the root window instead of an event's window.
void popup_menu(Tray& tray, int x, int y)
{
    GdkWindow* root = gdk_get_default_root_window();
    const GdkRectangle at { x, y, 1, 1 };
    gtk_menu_popup_at_rect(GTK_MENU(tray.menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void icon_event(Tray& tray, TrayIconEvent event)
{
    if (tray.config.on_icon_event)
        tray.config.on_icon_event(tray.app, event);
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& tray = *static_cast<Tray*>(data);
    const std::string_view name = method;
    int x = 0, y = 0;
    if (name == "Activate" || name == "ContextMenu" || name == "SecondaryActivate")
        g_variant_get(params, "(ii)", &x, &y);
    // Answer first: the handlers may run for a while (the window shows, the menu pops up).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
        if (tray.config.menu_on_left_click)
            popup_menu(tray, x, y);
        icon_event(tray, TrayIconEvent::LeftClick);
    } else if (name == "ContextMenu") {
        popup_menu(tray, x, y);
        icon_event(tray, TrayIconEvent::RightClick);
    } else if (name == "SecondaryActivate") {
        icon_event(tray, TrayIconEvent::MiddleClick);
    } else if (name == "Scroll") {
        icon_event(tray, TrayIconEvent::Scroll);
    }
}

GVariant* on_get_property(
    GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer data)
{
    auto& tray = *static_cast<Tray*>(data);
    const std::string_view name = property;
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(tray.id.c_str());
    if (name == "Title")
        return g_variant_new_string(tray.config.title.c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    if (name == "IconName")
        return g_variant_new_string("");
    if (name == "IconPixmap")
        return g_variant_ref(tray.pixmap);
    if (name == "ToolTip") {
        GVariantBuilder empty;
        g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
        return g_variant_new("(sa(iiay)ss)", "", &empty, tray.config.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(tray.config.menu_on_left_click);
    if (name == "Menu")
        return g_variant_new_object_path(menu_path);
    return nullptr;
}

void set_host_registered(Tray& tray, bool registered)
{
    if (tray.config.host)
        tray.config.host->registered = registered;
}

void on_host_property(GObject* source, GAsyncResult* result, gpointer data)
{
    auto& tray = *static_cast<Tray*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    bool registered = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            registered = g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
    }
    set_host_registered(tray, registered);
}

// Asks the watcher whether a host shows the items now.
void read_host_registered(Tray& tray)
{
    g_dbus_connection_call(tray.bus, watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_host_property, &tray);
}

void on_watcher_signal(
    GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer data)
{
    const std::string_view name = signal;
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
        read_host_registered(*static_cast<Tray*>(data));
}

void register_with_watcher(GDBusConnection* bus, const char*, const char*, gpointer data)
{
    auto& tray = *static_cast<Tray*>(data);
    // The watcher (the tray host's side) may come and go; tell each new one about the item.
    g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", tray.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    if (!tray.host_signals_id)
        tray.host_signals_id = g_dbus_connection_signal_subscribe(bus, nullptr, watcher_name, nullptr,
            "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, &tray, nullptr);
    read_host_registered(tray);
}

// Without a watcher nothing shows the item.
void watcher_gone(GDBusConnection*, const char*, gpointer data)
{
    set_host_registered(*static_cast<Tray*>(data), false);
}

void on_name_acquired(GDBusConnection* bus, const char*, gpointer data)
{
    auto& tray = *static_cast<Tray*>(data);
    if (!tray.watch_id)
        tray.watch_id = g_bus_watch_name_on_connection(
            bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, register_with_watcher, watcher_gone, &tray, nullptr);
}

struct MenuActivation {
    Tray* tray;
    std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<MenuActivation*>(data);
    if (activation->tray->config.on_menu_event)
        activation->tray->config.on_menu_event(activation->tray->app, activation->id);
}

} // namespace

Result<void> build_tray(App& app, TrayConfig config)
{
    auto tray = std::make_shared<Tray>(app);
    tray->config = std::move(config);
    tray->id = app.manifest().identifier;

    const std::string_view png = app.default_window_icon();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* icon = nullptr;
    if (loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr)
        && gdk_pixbuf_loader_close(loader, nullptr))
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!icon) {
        if (loader)
            g_object_unref(loader);
        return fail("the application has no default window icon");
    }
    tray->pixmap = icon_pixmap(icon);
    g_object_unref(loader);

    GError* error = nullptr;
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!tray->bus) {
        std::string message = fmt::format("cannot reach the session bus for the tray: {}", error ? error->message : "");
        g_clear_error(&error);
        return fail(message);
    }

    // The menu: a GTK menu for hosts that ask the item to show it, exported over dbusmenu for hosts
    // that draw it themselves. Both end in the same activate handler.
    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    for (const TrayMenuItem& item : tray->config.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        auto* activation = new MenuActivation { tray.get(), item.id };
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_item_activate), activation,
            [](gpointer p, GClosure*) { delete static_cast<MenuActivation*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
        gtk_widget_show(widget);
    }
    DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(tray->menu);
    if (!root)
        return fail("the tray menu cannot be built");
    tray->menu_server = dbusmenu_server_new(menu_path);
    dbusmenu_server_set_root(tray->menu_server, root);
    g_object_unref(root);

    tray->node = g_dbus_node_info_new_for_xml(item_xml, &error);
    if (!tray->node) {
        std::string message = fmt::format("the tray item cannot be described: {}", error ? error->message : "");
        g_clear_error(&error);
        return fail(message);
    }
    static const GDBusInterfaceVTable vtable { on_method_call, on_get_property, nullptr, {} };
    tray->object_id = g_dbus_connection_register_object(
        tray->bus, item_path, tray->node->interfaces[0], &vtable, tray.get(), nullptr, &error);
    if (!tray->object_id) {
        std::string message = fmt::format("the tray item cannot be published: {}", error ? error->message : "");
        g_clear_error(&error);
        return fail(message);
    }
    tray->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
    // Told to the watcher only once the name is ours: the watcher follows the name's owner.
    tray->own_id = g_bus_own_name_on_connection(
        tray->bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired, nullptr, tray.get(), nullptr);
    app.keep(tray);
    return {};
}

} // namespace kavel::shell
