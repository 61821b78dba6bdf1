#pragma once
// A Core on a runtime of its own over a temporary data folder, talking to a fake relay, running the
// fake frpc (whose script is the connection's frpc-{id}.toml) and counting the Notifier's calls; the
// connections and fake frpc scripts the tests store, and helpers to run command bodies.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/core.hpp"
#include "fake_relay.hpp"
#include "runtime/runtime.hpp"
#include "test_helpers.hpp"

namespace kavel::test {

using namespace std::chrono_literals;
namespace fake = kavel::fake;

inline const std::filesystem::path fake_frpc = KAVEL_FAKE_FRPC;

// No Secret Service in these tests: link secrets are stored as owner-only plain text.
inline const bool no_session_bus
    = [] { return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-bus", 1) == 0; }();

// Runs a task on the runtime's workers and waits for its result.
template <class T>
T run_sync(Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// The text of a failed command body, or "" when it succeeded.
inline std::string error_text(const Result<json::Value>& result)
{
    return result ? std::string() : result.error().text();
}

// What frpc says once the tunnel is up.
inline constexpr std::string_view share_up = "login to server success";
inline constexpr std::string_view visitor_up = "start visitor success";

// Fake frpc scripts that log `line` as the real frpc does and keep running; frpc_script also records the pid in `pids`.
inline std::string frpc_saying(std::string_view line) { return "info " + std::string(line) + "\nhang\n"; }
inline std::string frpc_script(const std::filesystem::path& pids, std::string_view line)
{
    return "pid " + pids.string() + "\n" + frpc_saying(line);
}
inline const std::string share_up_script = frpc_saying(share_up);
inline const std::string visitor_up_script = frpc_saying(visitor_up);

// Server texts of client connections: a SQL Server address on this PC, or the relay's address as a
// pairing leaves it.
inline const std::string local_server = "127.0.0.1,1";
inline const std::string relay_server = "relay.example:7000";

inline Connection client(
    std::string id, uint16_t port, DbKind db = DbKind::SqlServer, std::string server = local_server)
{
    return Connection { std::move(id), DatabaseKind { port, db }, "Customer", "SERVER-PC", std::move(server),
        UtcTime { 1'700'000'000, 0 } };
}

inline Connection share(std::string id, std::string user = "link-user", std::string server = "acme.example")
{
    return Connection { std::move(id), ShareKind { std::move(user) }, "Customer", "THIS-PC", std::move(server),
        UtcTime { 1'700'000'000, 0 } };
}

// A link configuration answer: the required fields plus whatever `extra` sets.
inline std::string link_answer(
    const std::string& config, const std::string& version, json::Value extra = json::Value::object())
{
    json::Value value = json::Value::object();
    value["config"] = config;
    value["version"] = version;
    value["appAccess"] = false;
    value["dbAccess"] = false;
    value["remotePCs"] = 1;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        value[it.key()] = it.value();
    return value.dump();
}

// Short waits, with a quick share link task.
inline Timings short_timings()
{
    Timings t;
    t.backoff_start = 100ms;
    t.backoff_max = 800ms;
    t.stop_grace = 300ms;
    t.link_interval = 300ms;
    t.relay_timeout = 10s;
    t.watch_first = 200ms;
    t.watch_pause = 300ms;
    t.probes.connect = 1s;
    t.probes.first_read_local = t.probes.first_read_tunnel = 2s;
    t.probes.other_read_local = t.probes.other_read_tunnel = 1s;
    t.probes.tcp_tunnel_read = 500ms;
    t.probes.http_read = 2s;
    t.probes.https_total = 3s;
    return t;
}

// Short waits for the client test, the SQL Server set-up and the API test; the share link task
// keeps its usual pace.
inline Timings check_timings()
{
    Timings t = short_timings();
    t.stop_grace = 200ms;
    t.link_interval = Timings {}.link_interval;
    t.fix_sql_wait = 400ms;
    t.api_test_timeout = 10s;
    t.probes.tcp_tunnel_read = 300ms;
    return t;
}

// The Core talks to its own fake relay unless `base` names another relay, and runs `frpc`.
struct Harness {
    TempDir dir;
    fake::FakeRelay relay;
    std::shared_ptr<std::atomic<int>> notes = std::make_shared<std::atomic<int>>(0);
    Runtime runtime { 4, 8 };
    Core core;

    explicit Harness(Timings timings = short_timings(), std::optional<std::string> base = std::nullopt,
        std::string extra_roots = {}, const std::filesystem::path& frpc = fake_frpc)
        : core(make(dir.path() / "data", runtime, notes, timings,
            RelaySettings { base ? std::move(*base) : relay.base_url(), std::move(extra_roots) }, frpc))
    {
    }
    ~Harness() { runtime.stop(); }

    static Core make(const std::filesystem::path& folder, Runtime& runtime, std::shared_ptr<std::atomic<int>> notes,
        Timings timings, RelaySettings relay, const std::filesystem::path& frpc)
    {
        auto core = Core::create(folder, frpc, Notifier([notes] { ++*notes; }), runtime, timings, std::move(relay));
        if (!core)
            throw std::runtime_error(core.error().text());
        return std::move(*core);
    }

    ConnectionStore& store() const { return core.store(); }
    std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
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
    bool status_is(std::string_view id, ConnectionState state, std::optional<std::string> message) const
    {
        auto status = core.supervisor().status(id);
        return status && status->state == state && status->message == message;
    }
    // Stores a share with its secret and the given frpc configuration.
    void add_share(const Connection& connection, const std::string& config = share_up_script,
        const std::string& secret = "link-secret")
    {
        if (auto added = store().add(connection, config, secret); !added)
            throw std::runtime_error(added.error().text());
    }
    void add_client(const Connection& connection, const std::string& config = visitor_up_script)
    {
        if (auto added = store().add(connection, config, std::nullopt); !added)
            throw std::runtime_error(added.error().text());
    }
    // Starts a client connection's tunnel and waits until its fake frpc has reported it up.
    void connect(const Connection& connection)
    {
        core.supervisor().start(connection);
        if (!eventually([&] { return state_is(connection.id, ConnectionState::Connected); }))
            throw std::runtime_error("the tunnel of " + connection.id + " did not come up");
    }
    void corrupt_store() const { write_file(store().connections_path(), "[{\"id\":"); }
};

// A share whose relay answers with a fake frpc script that records its pid and reports the tunnel up.
struct RunningShare {
    Harness& h;
    std::string id;
    std::string user;
    std::filesystem::path pids;

    RunningShare(Harness& harness, std::string share_id, std::string link_user = "link-user",
        const std::string& saved = "", const std::string& secret = "link-secret")
        : h(harness)
        , id(std::move(share_id))
        , user(std::move(link_user))
        , pids(harness.file("pids-" + id))
    {
        h.add_share(connection(), saved, secret);
    }
    Connection connection() const { return share(id, user); }
    std::string script() const { return frpc_script(pids, share_up); }
    std::string answer(const std::string& version = "1", json::Value extra = json::Value::object()) const
    {
        return link_answer(script(), version, std::move(extra));
    }
    size_t started() const { return pids_in(pids).size(); }
};

} // namespace kavel::test
