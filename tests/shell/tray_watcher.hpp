#pragma once
// The tray host's side of the StatusNotifierItem protocol on the private desktop's bus, for the tests
// of the window's close and of the quit road with and without a tray host.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_env.hpp"

namespace kavel::test {

// The tray host's side of the StatusNotifierItem protocol: takes the watcher's name on the test
// bus and records every item that registers; `host_registered` is its answer to whether a host
// shows the items (false: a watcher with no tray drawn, as GNOME without an extension may run).
class FakeWatcher {
public:
    explicit FakeWatcher(bool host_registered = true)
        : m_host(host_registered)
    {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_started; });
    }
    ~FakeWatcher()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool registered(const std::string& service)
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_items.begin(), m_items.end(), service) != m_items.end();
    }
    // Waits until the probe's tray has registered and asked whether a host is there, and gives its
    // main loop a moment to take the answer.
    void wait_for_item(Probe& probe)
    {
        const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(probe.process().pid()) + "-1";
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(m_mutex);
            return std::find(m_items.begin(), m_items.end(), service) != m_items.end() && m_host_reads > 0;
        })) << service;
        std::this_thread::sleep_for(300ms);
        probe.state();
    }

private:
    void run()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(Desktop::get().bus().c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            </interface></node>)",
            nullptr);
        static const GDBusInterfaceVTable vtable { [](GDBusConnection*, const char*, const char*, const char*,
                                                       const char*, GVariant* params, GDBusMethodInvocation* invocation,
                                                       gpointer data) {
                                                      auto* self = static_cast<FakeWatcher*>(data);
                                                      const char* service = nullptr;
                                                      g_variant_get(params, "(&s)", &service);
                                                      {
                                                          std::lock_guard lock(self->m_mutex);
                                                          self->m_items.emplace_back(service);
                                                      }
                                                      g_dbus_method_invocation_return_value(invocation, nullptr);
                                                  },
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                gpointer data) -> GVariant* {
                auto* self = static_cast<FakeWatcher*>(data);
                std::lock_guard lock(self->m_mutex);
                ++self->m_host_reads;
                return g_variant_new_boolean(self->m_host);
            },
            nullptr, {} };
        const guint object = g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        const guint owner = g_bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                auto* self = static_cast<FakeWatcher*>(data);
                std::lock_guard lock(self->m_mutex);
                self->m_started = true;
                self->m_ready.notify_all();
            },
            nullptr, this, nullptr);
        g_main_loop_run(m_loop);
        // The name goes with the connection, so that the next test's watcher can take it.
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    const bool m_host;
    int m_host_reads = 0;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::vector<std::string> m_items;
};

} // namespace kavel::test
