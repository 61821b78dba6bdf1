#pragma once
// The registry of the frpc tunnels: the live status of every connection and one stop signal per
// running tunnel task. A Supervisor is a handle: copies share the store, both maps and the Notifier.
// Each map has its own lock; no operation holds both, none holds one across a wait, and the
// Notifier is called with no lock held.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connections/connection.hpp"
#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"
#include "support/error.hpp"
#include "support/notifier.hpp"
#include "tunnels/status.hpp"

namespace kavel {

// The tunnel tasks' monotonic clock and their back-off sleep. Empty members mean the steady clock and
// a real timer; tests put a virtual clock here to drive the run-length rule without waiting.
struct TunnelClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<Task<void>(Millis)> sleep;
};

// Whether what lies behind a client connection's tunnel answers through its local port: true when
// it does. Given by the layer that knows the database probes; without one a tunnel that frpc says
// refused a connection stays so until frpc says otherwise.
using TunnelCheck = std::function<Task<bool>(const Connection&)>;

class Supervisor {
public:
    // Tunnel tasks run on `workers` (frpc is started from those long-lived threads); the log is opened
    // and written on `blocking`.
    Supervisor(std::filesystem::path frpc_exe, std::shared_ptr<ConnectionStore> store, Notifier on_change,
        Executor workers, Executor blocking, Timings timings = {}, TunnelClock clock = {}, TunnelCheck check = {});
    Supervisor(std::filesystem::path frpc_exe, std::shared_ptr<ConnectionStore> store, Notifier on_change,
        Runtime& runtime, Timings timings = {}, TunnelClock clock = {}, TunnelCheck check = {});

    // True while a tunnel task is registered for the id.
    bool is_running(std::string_view id) const;
    // Stores the status (since = now) and notifies, unless state and message are what they were.
    void set_status(std::string_view id, ConnectionState state, std::optional<std::string> message) const;
    // Stops the id's tunnel if one runs, then sets the given status either way.
    void stop(std::string_view id, ConnectionState state, std::string_view message) const;
    // Stops the id's tunnel, drops its status and notifies (also when there was nothing). From then
    // on no tunnel starts for the id.
    void remove(std::string_view id) const;
    // Lets a removed id start again: its record stayed in connections.json.
    void readmit(std::string_view id) const;
    // Registers a new tunnel task for the connection (stopping an older one of its id), sets it
    // "connecting" and starts it on the worker pool; does nothing for a removed id.
    void start(Connection connection) const;
    std::optional<ConnectionStatus> status(std::string_view id) const;
    // Starts the tunnel of every client connection in connections.json, in file order, except those
    // whose id the program would not make.
    Result<void> start_all() const;
    // Stops every tunnel; when there was at least one, waits the stop grace so that the tasks can kill
    // their frpc before the caller moves on. Statuses stay as they are.
    Task<void> stop_all() const;

    const std::filesystem::path& frpc_exe() const { return m_frpc_exe; }
    const std::shared_ptr<ConnectionStore>& store() const { return m_store; }
    const Timings& timings() const { return m_timings; }
    const Executor& blocking_executor() const { return m_blocking; }
    const TunnelCheck& tunnel_check() const { return m_check; }
    std::chrono::steady_clock::time_point now() const;
    Task<void> sleep(Millis duration) const;

private:
    struct Statuses;
    struct Tunnels;
    static void take_out_and_set(Tunnels& tunnels, std::string_view id);

    std::filesystem::path m_frpc_exe;
    std::shared_ptr<ConnectionStore> m_store;
    std::shared_ptr<Statuses> m_statuses;
    std::shared_ptr<Tunnels> m_tunnels;
    Notifier m_on_change;
    Executor m_workers;
    Executor m_blocking;
    Timings m_timings;
    TunnelClock m_clock;
    TunnelCheck m_check;
};

} // namespace kavel
