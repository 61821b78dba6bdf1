#pragma once
// A private D-Bus session for one test process, optionally with a real gnome-keyring-daemon
// answering as the Secret Service. GLib keeps the first session bus it connects to for the rest
// of the process, so each bus scenario runs in a test process of its own (see CMakeLists.txt).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.hpp"

extern char** environ;

namespace kavel::test {

// A child process, ended with SIGTERM (then SIGKILL) and reaped when this goes.
class Child {
public:
    // Starts `argv`; `stdin_bytes` (when given) is written to its standard input, which is then
    // closed; its standard output goes to `stdout_fd` when that is not -1, its standard error to
    // `stderr_path` when that is given (so that nothing it starts holds the test's output open).
    static Child start(std::vector<std::string> argv, const std::string* stdin_bytes = nullptr, int stdout_fd = -1,
        const std::string& stderr_path = {})
    {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int in[2] = { -1, -1 };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_bytes) {
            if (::pipe2(in, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        if (!stderr_path.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        Child child;
        const int spawned = posix_spawnp(&child.m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (stdin_bytes) {
            ::close(in[0]);
            if (spawned == 0 && !stdin_bytes->empty())
                (void)!::write(in[1], stdin_bytes->data(), stdin_bytes->size());
            ::close(in[1]);
        }
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        return child;
    }

    Child() = default;
    Child(Child&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1))
    {
    }
    Child& operator=(Child&& other) noexcept
    {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        return *this;
    }
    ~Child() { stop(); }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// dbus-daemon with a configuration of our own: no system services are activated, only those in
// `service_dir` when one is given.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& service_dir = {})
    {
        const auto config = m_dir.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <listen>unix:dir="
                              << m_dir.path().string() << "</listen>\n"
                              << (service_dir.empty() ? "" : "  <servicedir>" + service_dir + "</servicedir>\n")
                              << "  <limit name=\"service_start_timeout\">120000</limit>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_daemon = Child::start({ "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1" },
            nullptr, out[1], (m_dir.path() / "bus.log").string());
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        if (line.empty())
            throw std::runtime_error("dbus-daemon printed no address");
        m_address = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }

    const std::string& address() const { return m_address; }

    // Waits (generously) until someone owns `name` on this bus.
    bool wait_for_owner(const char* name)
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            g_error_free(error);
            return false;
        }
        bool owned = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                owned = has;
            }
            if (!owned)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        g_object_unref(bus);
        return owned;
    }

    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    Child m_daemon;
    std::string m_address;
};

// A real gnome-keyring-daemon on the private bus, its login keyring made and unlocked with an
// empty password in a home folder of its own.
class Keyring {
public:
    explicit Keyring(PrivateBus& bus)
    {
        const auto home = m_dir.path() / "home";
        const auto data = m_dir.path() / "data";
        const auto runtime = m_dir.path() / "run";
        for (const auto& d : { home, data, runtime })
            std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // An empty password line: at end of input without one the daemon makes no login keyring.
        const std::string empty_password = "\n";
        m_daemon = Child::start({ "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                    "--control-directory=" + runtime.string() },
            &empty_password);
        m_ready = bus.wait_for_owner("org.freedesktop.secrets");
    }
    bool ready() const { return m_ready; }

private:
    TempDir m_dir;
    Child m_daemon;
    bool m_ready = false;
};

} // namespace kavel::test
