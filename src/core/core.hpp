#pragma once
// The running program's connection manager: the tunnel supervisor with the shared store, the last
// share report and the running share link task of every share, the last test of every client
// connection, and the Notifier. Core is a handle: copies share all of it. Each map has its own lock;
// no code holds two at once, none holds one across a wait, and the Notifier is called with no lock
// held. A lock left broken by a failing holder ends the program.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/verdict.hpp"
#include "connections/connection.hpp"
#include "connections/store.hpp"
#include "core/share_report.hpp"
#include "relay/relay.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/notifier.hpp"
#include "tunnels/status.hpp"
#include "tunnels/supervisor.hpp"

namespace kavel {

inline constexpr std::string_view connection_not_found_message = "Connection not found.";

// One element of the connection list: the stored record joined with its live state.
struct ConnectionView {
    Connection connection;
    std::optional<ConnectionStatus> status;
    std::optional<ShareReport> share;
    std::optional<DbCheck> check;
};

// The six members of the connection, then "status", "share" and "check" (null when absent).
json::Value connection_view_json(const ConnectionView& view);
// The compact array answered by list_connections.
Result<std::string> write_connection_views(const std::vector<ConnectionView>& views);

// Where the relay calls go. The program leaves `base` empty and takes base_url() (KAVEL_URL or the
// built-in base) at each command and share link task; tests name their fake relay here.
struct RelaySettings {
    std::optional<std::string> base;
    std::string extra_roots; // PEM, trusted beside the built-in roots
};

class Core {
public:
    // Creates the data folder (with its parents) and builds the store, the supervisor and the empty
    // maps. Tasks run on the runtime's workers, probes and relay calls on its blocking pool.
    static Result<Core> create(const std::filesystem::path& data_dir, std::filesystem::path frpc_path,
        Notifier notifier, Runtime& runtime, Timings timings = {}, RelaySettings relay = {});

    // Starts the share link task of a share connection (a task for a client connection ends at
    // once) and aborts the one it replaces, if any. Does nothing for an id removed meanwhile.
    void start(Connection connection) const;
    // Starts the periodic client test. It runs until the program ends; once it runs, a further call
    // leaves it alone instead of starting a second loop beside it.
    void start_watch() const;
    // Every stored connection with its status, report and check, in file order.
    Result<std::vector<ConnectionView>> list() const;
    // The same list as the compact JSON array that list_connections answers.
    Result<std::string> list_text() const;
    // Aborts the share link task, drops report and check, removes tunnel and status, then the
    // record and its side files. An unknown id succeeds. Waits only for the aborted task to reach
    // its next wait, so that it cannot start the tunnel again once it is stopped. From then on no
    // share link task or tunnel starts for the id, also for a caller that read the list before;
    // unless the record stays in the file because the removal failed.
    Task<Result<void>> remove(std::string id) const;
    // Restarts the id's tunnel (client) or share link task (share); "Connection not found." else.
    Result<void> reconnect(std::string_view id) const;
    // The tunnels of the client connections, the periodic client test, then the share link tasks.
    Result<void> start_all() const;
    // Aborts every share link task and lets each reach its next wait, then stops every tunnel
    // (waiting the stop grace if one ran).
    // Reports, checks and statuses stay; the periodic client test keeps running.
    Task<void> stop_all() const;
    // Tests a client connection through its tunnel, stores the check and notifies when it changed
    // (core/client_watch.cpp).
    Task<Result<DbCheck>> check_client(std::string id) const;

    // The last report of a share, copied under its lock.
    std::optional<ShareReport> share_report(std::string_view id) const;
    // Stores the report of a share link pass; true when it differs from the one it replaced (or
    // there was none).
    bool put_share_report(std::string_view id, ShareReport report) const;
    // The last check of a client connection, copied under its lock.
    std::optional<DbCheck> db_check(std::string_view id) const;
    // Stores a check; true when its verdict differs from the one it replaced (or there was none).
    bool put_db_check(std::string_view id, DbCheck check) const;
    // True while a share link task is registered for the id.
    bool has_task(std::string_view id) const;

    const Supervisor& supervisor() const { return m_supervisor; }
    ConnectionStore& store() const { return *m_store; }
    const Notifier& notify() const { return m_notify; }
    const Timings& timings() const { return m_timings; }
    Executor executor() const { return m_workers; }
    Executor blocking_executor() const { return m_blocking; }
    // The relay base for a command or a share link task, taken anew at each call.
    std::string relay_base() const;
    RelayOptions relay_options() const;
    // Serialises the add commands against each other.
    const AsyncLock& add_lock() const { return m_add_lock; }

private:
    struct Maps;
    Core(std::shared_ptr<ConnectionStore> store, Supervisor supervisor, Notifier notify, Executor workers,
        Executor blocking, Timings timings, RelaySettings relay);

    std::shared_ptr<ConnectionStore> m_store;
    Supervisor m_supervisor;
    std::shared_ptr<Maps> m_maps;
    Notifier m_notify;
    Executor m_workers;
    Executor m_blocking;
    Timings m_timings;
    RelaySettings m_relay;
    AsyncLock m_add_lock;
};

// The command bodies that only forward to Core; each answers JSON null.
Task<Result<json::Value>> remove_connection(Core core, std::string id);
Task<Result<json::Value>> reconnect(Core core, std::string id);

} // namespace kavel
