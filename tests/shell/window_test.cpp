// The window, the single instance and the tray, under Xvfb with openbox and a private D-Bus
// session, through kavel-shell-probe (the program's window and tray set-up plus a control channel).

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_env.hpp"
#include "tray_watcher.hpp"

namespace {

using namespace kavel;
using namespace kavel::test;

std::string xprop(const json::Value& state, const std::string& property)
{
    Home home;
    return run_capture({ "xprop", "-id", std::to_string(state["xid"].get<uint64_t>()), property }, home.env());
}

void wait_mapped(Probe& probe)
{
    ASSERT_TRUE(eventually([&] { return probe.state()["mapped"] == true; })) << probe.state();
}

TEST(Window, SizeMinimumAndTitle)
{
    Home home;
    Probe probe(home);
    wait_mapped(probe);
    json::Value state = probe.state();
    EXPECT_EQ(state["width"], 760);
    EXPECT_EQ(state["height"], 640);
    EXPECT_TRUE(eventually([&] { return probe.state()["focused"] == true; })) << probe.state();
    EXPECT_EQ(state["minimized"], false);

    // What the window manager is told: the minimum size and the title.
    const std::string hints = xprop(state, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: 560 by 480"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
    EXPECT_NE(xprop(state, "_NET_WM_NAME").find("\"Tovrin Kavel Connect\""), std::string::npos);
    // The window manager offers to resize, maximize, minimize and close it.
    const std::string actions = xprop(state, "_NET_WM_ALLOWED_ACTIONS");
    for (const char* action : { "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
             "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE" })
        EXPECT_NE(actions.find(action), std::string::npos) << action << ": " << actions;

    // Smaller than the minimum is held at the minimum; above it the window resizes freely.
    probe.call({ { "op", "resize" }, { "width", 100 }, { "height", 100 } });
    EXPECT_TRUE(eventually([&] {
        state = probe.state();
        return state["width"] == 560 && state["height"] == 480;
    })) << state;
    probe.call({ { "op", "resize" }, { "width", 1000 }, { "height", 900 } });
    EXPECT_TRUE(eventually([&] {
        state = probe.state();
        return state["width"] == 1000 && state["height"] == 900;
    })) << state;

    // Maximizing fills the screen, beyond any size the window was given.
    probe.call({ { "op", "maximize" } });
    EXPECT_TRUE(eventually([&] {
        state = probe.state();
        return state["maximized"] == true && state["width"] > 1000 && state["height"] > 900;
    })) << state;
}

TEST(Window, HiddenOnlyWithTheExactArgument)
{
    struct Case {
        const char* arg;
        bool visible;
    };
    for (const Case& c : { Case { "--hidden", false }, Case { "--HIDDEN", true }, Case { "--hidden=1", true },
             Case { "-hidden", true } }) {
        SCOPED_TRACE(c.arg);
        Home home;
        Probe probe(home, { c.arg });
        probe.wait_loaded();
        // The page is loaded, so start-up is over: what is shown now stays.
        EXPECT_EQ(probe.state()["visible"], c.visible);
        if (c.visible)
            EXPECT_TRUE(eventually([&] { return probe.state()["mapped"] == true; }));
        else
            EXPECT_EQ(probe.state()["mapped"], false);
    }
}

TEST(Window, CloseHidesAndTheProgramLivesOn)
{
    FakeWatcher watcher;
    Home home;
    Probe probe(home);
    probe.wait_loaded();
    ASSERT_NO_FATAL_FAILURE(wait_mapped(probe));
    ASSERT_NO_FATAL_FAILURE(watcher.wait_for_item(probe));
    probe.eval(
        "window.__alive = 'still here'; window.__ticks = 0; setInterval(() => ++window.__ticks, 100); return null");
    probe.call({ { "op", "close" } });
    EXPECT_TRUE(eventually([&] { return probe.state()["visible"] == false; }));
    EXPECT_TRUE(probe.process().running());
    // The page was not reloaded: it keeps its state, and its timers keep running while hidden
    // (the program's page refreshes its list on one).
    EXPECT_EQ(probe.eval("return window.__alive"), "still here");
    const int ticks = probe.eval("return window.__ticks").get<int>();
    EXPECT_TRUE(eventually([&] { return probe.eval("return window.__ticks").get<int>() >= ticks + 5; }));
    EXPECT_EQ(probe.state()["visible"], false);
    EXPECT_EQ(probe.state()["uri"], "kavel://localhost/");
}

// Hidden, the window could only come back through a tray icon that nothing shows: without a host
// a close minimises it, and launching the program again brings it back.
TEST(Window, WithoutATrayHostCloseMinimises)
{
    for (const bool watcher_runs : { false, true }) {
        SCOPED_TRACE(watcher_runs ? "a watcher without a host" : "no watcher");
        std::optional<FakeWatcher> watcher;
        if (watcher_runs)
            watcher.emplace(false);
        Home home;
        Probe probe(home);
        probe.wait_loaded();
        ASSERT_NO_FATAL_FAILURE(wait_mapped(probe));
        if (watcher) {
            ASSERT_NO_FATAL_FAILURE(watcher->wait_for_item(probe));
        }
        probe.call({ { "op", "close" } });
        json::Value state;
        EXPECT_TRUE(eventually([&] {
            state = probe.state();
            return state["minimized"] == true;
        })) << state;
        EXPECT_EQ(state["visible"], true);
        EXPECT_TRUE(probe.process().running());

        Probe second(home);
        EXPECT_EQ(second.process().wait_exit(60s), 0);
        EXPECT_TRUE(eventually([&] {
            state = probe.state();
            return state["minimized"] == false && state["mapped"] == true && state["focused"] == true;
        })) << state;
    }
}

TEST(Instance, SecondLaunchShowsTheFirstAndEndsWithZero)
{
    FakeWatcher watcher;
    Home home;
    Probe first(home);
    first.wait_loaded();
    ASSERT_NO_FATAL_FAILURE(wait_mapped(first));
    ASSERT_NO_FATAL_FAILURE(watcher.wait_for_item(first));

    struct Case {
        const char* how;
        std::vector<std::string> args;
    };
    for (const Case& c :
        { Case { "minimized", {} }, Case { "closed", { "--hidden" } }, Case { "minimized", { "--hidden" } } }) {
        SCOPED_TRACE(std::string(c.how) + (c.args.empty() ? "" : " " + c.args[0]));
        if (std::string(c.how) == "minimized") {
            first.call({ { "op", "minimize" } });
            ASSERT_TRUE(eventually([&] { return first.state()["minimized"] == true; })) << first.state();
        } else {
            first.call({ { "op", "close" } });
            ASSERT_TRUE(eventually([&] { return first.state()["mapped"] == false; })) << first.state();
        }
        Probe second(home, c.args);
        EXPECT_EQ(second.process().wait_exit(60s), 0);
        // It handed over before it built anything: not even the start line of the probe.
        EXPECT_EQ(second.process().line(1s), std::nullopt);
        json::Value state;
        EXPECT_TRUE(eventually([&] {
            state = first.state();
            return state["visible"] == true && state["mapped"] == true && state["minimized"] == false
                && state["focused"] == true;
        })) << state;
    }
}

class Bus {
public:
    Bus()
    {
        m_bus = g_dbus_connection_new_for_address_sync(Desktop::get().bus().c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Bus() { g_object_unref(m_bus); }

    // A method call with a 10 s time-out; null (and a test failure) when it fails.
    GVariant* call(
        const std::string& service, const char* path, const char* interface, const char* method, GVariant* args)
    {
        GError* error = nullptr;
        GVariant* out = g_dbus_connection_call_sync(m_bus, service.c_str(), path, interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!out) {
            ADD_FAILURE() << method << ": " << (error ? error->message : "");
            g_clear_error(&error);
        }
        return out;
    }
    GVariant* property(const std::string& service, const char* name)
    {
        GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply)
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

private:
    GDBusConnection* m_bus = nullptr;
};

struct MenuEntry {
    int id;
    std::string label;
    bool enabled;
};

std::vector<MenuEntry> menu_layout(Bus& bus, const std::string& service)
{
    std::vector<MenuEntry> entries;
    GVariant* reply = bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply)
        return entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        int id = 0;
        GVariant* props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
        MenuEntry entry { id, "", true };
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label))
            entry.label = label;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled))
            entry.enabled = enabled;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(grand);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

void click(Bus& bus, const std::string& service, int id)
{
    if (GVariant* reply = bus.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
        g_variant_unref(reply);
}

void item_method(Bus& bus, const std::string& service, const char* method)
{
    if (GVariant* reply
        = bus.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10)))
        g_variant_unref(reply);
}

TEST(Tray, ItemMenuAndClicksOverDBus)
{
    FakeWatcher watcher;
    Bus bus;
    Home home;
    Probe probe(home, { "--hidden" });
    probe.wait_loaded();
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(probe.process().pid()) + "-1";
    ASSERT_TRUE(eventually([&] { return watcher.registered(service); })) << service;

    // The item: no title, the tooltip, left click not for the menu, the menu's path, the 16 x 16 icon.
    GVariant* title = bus.property(service, "Title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "");
    g_variant_unref(title);
    GVariant* tooltip = bus.property(service, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const char* tip_title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Tovrin Kavel Connect");
    g_variant_unref(tooltip);
    GVariant* is_menu = bus.property(service, "ItemIsMenu");
    EXPECT_FALSE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);
    GVariant* menu = bus.property(service, "Menu");
    EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
    g_variant_unref(menu);
    GVariant* pixmaps = bus.property(service, "IconPixmap");
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    int width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(g_variant_n_children(bytes), 1024u);
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    // The menu: two enabled items in this order.
    const auto entries = menu_layout(bus, service);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "Open Tovrin Kavel Connect");
    EXPECT_EQ(entries[1].label, "Quit (disconnects every database)");
    EXPECT_TRUE(entries[0].enabled && entries[1].enabled);

    // Started hidden; a left click (Activate) shows the window and opens no menu.
    EXPECT_EQ(probe.state()["visible"], false);
    item_method(bus, service, "Activate");
    EXPECT_TRUE(eventually([&] { return probe.state()["mapped"] == true; }));
    EXPECT_EQ(probe.state()["menu_open"], false);

    // Closed, the window hides and the icon stays. A middle click does nothing; a right click
    // (ContextMenu) opens the menu.
    probe.call({ { "op", "close" } });
    ASSERT_TRUE(eventually([&] { return probe.state()["mapped"] == false; }));
    item_method(bus, service, "SecondaryActivate");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(probe.state()["visible"], false);
    item_method(bus, service, "ContextMenu");
    EXPECT_TRUE(eventually([&] { return probe.state()["menu_open"] == true; }));
    EXPECT_EQ(probe.state()["visible"], false);

    // "show" shows the window; "quit" runs the quit handler, which here exits with 0.
    click(bus, service, entries[0].id);
    EXPECT_TRUE(eventually([&] { return probe.state()["mapped"] == true; }));
    click(bus, service, entries[1].id);
    EXPECT_EQ(probe.process().wait_exit(60s), 0);
}

} // namespace
