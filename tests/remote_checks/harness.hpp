#pragma once
// A Core on a runtime of its own over a temporary data folder, with the fake frpc (whose script is
// the connection's frpc-{id}.toml) and a fake relay for the share link tasks, counting the
// Notifier's calls; and helpers to run command bodies and to wait for outcomes.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/core.hpp"
#include "fake_relay.hpp"
#include "runtime/runtime.hpp"
#include "test_files.hpp"

namespace kavel::remote {

using namespace std::chrono_literals;
namespace fx = kavel::fixtures;

inline const std::filesystem::path fake_frpc = KAVEL_FAKE_FRPC;

// No Secret Service here: link secrets are kept as owner-only plain files.
inline const bool no_session_bus = [] {
    return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-bus", 1) == 0;
}();

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

template <class T>
T run_sync(Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

inline std::optional<uint16_t> env_port(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return static_cast<uint16_t>(std::atoi(value));
}

// Fake frpc scripts: report the tunnel up (or say `line`) and keep running.
inline std::string frpc_saying(std::string_view line) { return "out " + std::string(line) + "\nhang\n"; }
inline const std::string visitor_up = frpc_saying("start visitor success");
inline const std::string share_up = frpc_saying("login to server success");

inline Connection client(std::string id, uint16_t port, DbKind db = DbKind::SqlServer)
{
    return Connection { std::move(id), DatabaseKind { port, db }, "Customer", "SERVER-PC", "relay.example:7000",
        UtcTime { 1'700'000'000, 0 } };
}

inline Connection share(std::string id, std::string server = "acme.example")
{
    return Connection { std::move(id), ShareKind { "link-user" }, "Customer", "THIS-PC", std::move(server),
        UtcTime { 1'700'000'000, 0 } };
}

inline Timings short_timings()
{
    Timings t;
    t.backoff_start = 100ms;
    t.backoff_max = 800ms;
    t.stop_grace = 200ms;
    t.relay_timeout = 10s;
    t.watch_first = 200ms;
    t.watch_pause = 300ms;
    t.fix_sql_wait = 400ms;
    t.api_test_timeout = 10s;
    t.probes.connect = 1s;
    t.probes.first_read_local = t.probes.first_read_tunnel = 2s;
    t.probes.other_read_local = t.probes.other_read_tunnel = 1s;
    t.probes.tcp_tunnel_read = 300ms;
    t.probes.http_read = 2s;
    t.probes.https_total = 3s;
    return t;
}

struct Harness {
    fx::TempDir dir;
    fake::FakeRelay relay;
    std::shared_ptr<std::atomic<int>> notes = std::make_shared<std::atomic<int>>(0);
    Runtime runtime { 4, 8 };
    Core core;

    explicit Harness(Timings timings = short_timings(), std::string extra_roots = {})
        : core(make(dir.path() / "data", runtime, notes, timings, RelaySettings { relay.base_url(), std::move(extra_roots) }))
    {
    }
    ~Harness() { runtime.stop(); }

    static Core make(const std::filesystem::path& folder, Runtime& runtime, std::shared_ptr<std::atomic<int>> notes,
        Timings timings, RelaySettings relay)
    {
        auto core = Core::create(folder, fake_frpc, Notifier([notes] { ++*notes; }), runtime, timings, std::move(relay));
        if (!core)
            throw std::runtime_error(core.error().text());
        return std::move(*core);
    }

    ConnectionStore& store() const { return core.store(); }
    std::optional<Connection> stored(std::string_view id) const
    {
        const auto connections = store().load();
        for (const Connection& c : connections.value())
            if (c.id == id)
                return c;
        return std::nullopt;
    }
    bool state_is(std::string_view id, ConnectionState state) const
    {
        auto status = core.supervisor().status(id);
        return status && status->state == state;
    }
    void add_client(const Connection& connection, const std::string& frpc_script = visitor_up)
    {
        if (auto added = store().add(connection, frpc_script, std::nullopt); !added)
            throw std::runtime_error(added.error().text());
    }
    void add_share(const Connection& connection, const std::string& frpc_script = share_up)
    {
        if (auto added = store().add(connection, frpc_script, "link-secret"); !added)
            throw std::runtime_error(added.error().text());
    }
    // Starts a client connection's tunnel and waits until its fake frpc has reported it up.
    void connect(const Connection& connection)
    {
        core.supervisor().start(connection);
        if (!eventually([&] { return state_is(connection.id, ConnectionState::Connected); }))
            throw std::runtime_error("the tunnel of " + connection.id + " did not come up");
    }
    void corrupt_store() const { fx::write_file(store().connections_path(), "[{\"id\":"); }
};

// The text of a failed command body, or "" when it succeeded.
inline std::string error_text(const Result<json::Value>& result) { return result ? std::string() : result.error().text(); }

} // namespace kavel::remote
