#include "core/core.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/client_watch.hpp"
#include "core/share_link.hpp"
#include "platform/platform.hpp"
#include "runtime/guarded.hpp"

namespace kavel {

namespace {

template <class Value>
using ById = std::map<std::string, Value, std::less<>>;

// The client test's probe, for the tunnels to try a refused tunnel with. The check is not stored:
// the page and the periodic test check a connection that is connected again.
Task<bool> database_answers(Executor blocking, ProbeTimings probes, Connection connection)
{
    const auto* database = std::get_if<DatabaseKind>(&connection.kind);
    if (!database)
        co_return false;
    auto job = answering_failures([kind = *database, probes] { return client_probe_job(kind.db, kind.port, probes); });
    Result<DbVerdict> verdict = co_await run_blocking(blocking, std::move(job));
    co_return verdict && verdict->ok;
}

// True unless the file reads and holds no record of the id.
bool still_stored(const ConnectionStore& store, std::string_view id)
{
    auto connections = store.load();
    return !connections || std::ranges::any_of(*connections, [&](const Connection& c) { return c.id == id; });
}

// A stored value and its compact JSON text, written when it was stored (on the worker that stores
// it, not on the main thread that lists); none when it cannot be written as JSON.
template <class Value>
struct WithText {
    Value value;
    std::optional<std::string> text;
};

template <class Value>
WithText<Value> with_text(Value value, json::Value (*to_json)(const Value&))
{
    auto text = json::write_compact(to_json(value));
    return { std::move(value), text ? std::optional<std::string>(std::move(*text)) : std::nullopt };
}

// The six members of each stored connection as compact JSON, without the closing brace, for one
// list read from connections.json.
struct Heads {
    std::shared_ptr<const std::vector<Connection>> of;
    std::vector<std::string> texts;
};

Result<std::shared_ptr<const Heads>> heads_of(std::shared_ptr<const std::vector<Connection>> connections)
{
    auto heads = std::make_shared<Heads>();
    heads->texts.reserve(connections->size());
    for (const Connection& connection : *connections) {
        auto text = json::write_compact(connection_json(connection));
        if (!text)
            return fail(std::move(text.error()));
        text->pop_back();
        heads->texts.push_back(std::move(*text));
    }
    heads->of = std::move(connections);
    return std::shared_ptr<const Heads>(std::move(heads));
}

Result<void> append_status(std::string& out, const std::optional<ConnectionStatus>& status)
{
    if (!status) {
        out += "null";
        return {};
    }
    out += R"({"state":")";
    out += connection_state_text(status->state);
    out += R"(","message":)";
    if (status->message) {
        auto message = json::write_compact(json::Value(*status->message));
        if (!message)
            return fail(std::move(message.error()));
        out += *message;
    } else {
        out += "null";
    }
    out += R"(,"since":")";
    out += format_rfc3339(status->since);
    out += R"("})";
    return {};
}

json::Value report_json(const ShareReport& report) { return share_report_json(report); }

} // namespace

// The running share link tasks, and the ids removed while the program runs: a caller that read
// the list before a removal must not start a task for the id after it.
struct ShareTasks {
    ById<AbortHandle> running;
    std::set<std::string, std::less<>> removed;
};

struct Core::Maps {
    Guarded<ById<WithText<ShareReport>>> share_reports;
    Guarded<ShareTasks> tasks;
    Guarded<ById<WithText<DbCheck>>> db_checks;
    // The heads of the list last written, kept while connections.json is unchanged.
    Guarded<std::shared_ptr<const Heads>> heads;
    // Set by the first start_watch: one periodic client test per Core.
    std::atomic<bool> watching { false };
};

json::Value connection_view_json(const ConnectionView& view)
{
    json::Value out = connection_json(view.connection);
    out["status"] = status_json(view.status);
    out["share"] = share_report_json(view.share);
    out["check"] = view.check ? db_check_json(*view.check) : json::Value(nullptr);
    return out;
}

Result<std::string> write_connection_views(const std::vector<ConnectionView>& views)
{
    json::Value out = json::Value::array();
    for (const auto& view : views)
        out.push_back(connection_view_json(view));
    return json::write_compact(out);
}

Core::Core(std::shared_ptr<ConnectionStore> store, Supervisor supervisor, Notifier notify, Executor workers,
    Executor blocking, Timings timings, RelaySettings relay)
    : m_store(std::move(store))
    , m_supervisor(std::move(supervisor))
    , m_maps(std::make_shared<Maps>())
    , m_notify(std::move(notify))
    , m_workers(std::move(workers))
    , m_blocking(std::move(blocking))
    , m_timings(timings)
    , m_relay(std::move(relay))
{
}

Result<Core> Core::create(const std::filesystem::path& data_dir, std::filesystem::path frpc_path, Notifier notifier,
    Runtime& runtime, Timings timings, RelaySettings relay)
{
    if (auto created = platform::create_private_folder(data_dir); !created) {
        std::error_code ignored;
        const auto full = std::filesystem::absolute(data_dir, ignored);
        return fail(std::move(created.error()).with_context("create " + (full.empty() ? data_dir : full).string()));
    }
    auto store = std::make_shared<ConnectionStore>(data_dir);
    TunnelCheck check = [blocking = runtime.blocking_executor(), probes = timings.probes](
                            const Connection& connection) { return database_answers(blocking, probes, connection); };
    Supervisor supervisor(std::move(frpc_path), store, notifier, runtime, timings, TunnelClock {}, std::move(check));
    return Core(std::move(store), std::move(supervisor), std::move(notifier), runtime.executor(),
        runtime.blocking_executor(), timings, std::move(relay));
}

std::string Core::relay_base() const { return m_relay.base ? *m_relay.base : base_url(); }

RelayOptions Core::relay_options() const { return RelayOptions { m_timings.relay_timeout, m_relay.extra_roots }; }

void Core::start(Connection connection) const
{
    const std::string id = connection.id;
    if (m_maps->tasks.with([&](const ShareTasks& tasks) { return tasks.removed.contains(id); }))
        return;
    // The new task runs at once; the older one is only marked cancelled here, never waited for.
    AbortHandle handle = spawn_abortable(m_workers, share_link_task(*this, std::move(connection)));
    m_maps->tasks.with([&](ShareTasks& tasks) {
        // Removed meanwhile: the new task ends at its first wait.
        if (tasks.removed.contains(id)) {
            handle.abort();
            return;
        }
        auto [it, inserted] = tasks.running.try_emplace(id, handle);
        if (!inserted) {
            it->second.abort();
            it->second = handle;
        }
    });
}

void Core::start_watch() const
{
    if (!m_maps->watching.exchange(true))
        spawn_detached(m_workers, watch_clients(*this));
}

Result<std::vector<ConnectionView>> Core::list() const
{
    auto reports = m_maps->share_reports.copy();
    auto checks = m_maps->db_checks.copy();
    auto connections = m_store->load();
    if (!connections)
        return fail(std::move(connections.error()));
    std::vector<ConnectionView> views;
    views.reserve(connections->size());
    for (Connection& connection : *connections) {
        ConnectionView view;
        view.status = m_supervisor.status(connection.id);
        if (auto it = reports.find(connection.id); it != reports.end())
            view.share = it->second.value;
        if (auto it = checks.find(connection.id); it != checks.end())
            view.check = it->second.value;
        view.connection = std::move(connection);
        views.push_back(std::move(view));
    }
    return views;
}

Result<std::string> Core::list_text() const
{
    // As list, in the same order of steps, but from the texts kept beside each value: the page
    // asks for this list every 10 s and after every change, on the main thread.
    using Texts = ById<std::optional<std::string>>;
    const auto texts_of = [](const auto& map) {
        Texts texts;
        for (const auto& [id, kept] : map)
            texts.emplace_hint(texts.end(), id, kept.text);
        return texts;
    };
    const Texts reports = m_maps->share_reports.with(texts_of);
    const Texts checks = m_maps->db_checks.with(texts_of);
    auto connections = m_store->snapshot();
    if (!connections)
        return fail(std::move(connections.error()));

    auto heads = m_maps->heads.with([](const auto& kept) { return kept; });
    if (!heads || heads->of != *connections) {
        auto written = heads_of(*connections);
        if (!written)
            return fail(std::move(written.error()));
        heads = std::move(*written);
        m_maps->heads.with([&](auto& kept) { kept = heads; });
    }

    const auto append_kept = [](std::string& out, const Texts& texts, const std::string& id) -> Result<void> {
        const auto it = texts.find(id);
        if (it == texts.end()) {
            out += "null";
            return {};
        }
        if (!it->second)
            return fail("a stored report or check cannot be written as JSON");
        out += *it->second;
        return {};
    };
    std::string out = "[";
    for (size_t i = 0; i < heads->of->size(); ++i) {
        const std::string& id = (*heads->of)[i].id;
        if (i > 0)
            out += ',';
        out += heads->texts[i];
        out += R"(,"status":)";
        if (auto appended = append_status(out, m_supervisor.status(id)); !appended)
            return fail(std::move(appended.error()));
        out += R"(,"share":)";
        if (auto appended = append_kept(out, reports, id); !appended)
            return fail(std::move(appended.error()));
        out += R"(,"check":)";
        if (auto appended = append_kept(out, checks, id); !appended)
            return fail(std::move(appended.error()));
        out += '}';
    }
    out += ']';
    return out;
}

Task<Result<void>> Core::remove(std::string id) const
{
    // The share link task goes first, so that it cannot start the tunnel again once it is stopped.
    // An abort takes effect at the task's next wait; a step it is taking meanwhile (saving the
    // configuration and starting the tunnel) has to end before the tunnel is stopped.
    std::optional<AbortHandle> task = m_maps->tasks.with([&](ShareTasks& tasks) -> std::optional<AbortHandle> {
        tasks.removed.insert(id);
        auto it = tasks.running.find(id);
        if (it == tasks.running.end())
            return std::nullopt;
        AbortHandle handle = it->second;
        tasks.running.erase(it);
        handle.abort();
        return handle;
    });
    if (task)
        co_await task->settled();
    m_maps->share_reports.with([&](auto& reports) {
        if (auto it = reports.find(id); it != reports.end())
            reports.erase(it);
    });
    m_maps->db_checks.with([&](auto& checks) {
        if (auto it = checks.find(id); it != checks.end())
            checks.erase(it);
    });
    m_supervisor.remove(id);
    auto removed = m_store->remove(id);
    // A record that stays in the file (it could not be read or written) may be started again.
    if (!removed && still_stored(*m_store, id)) {
        m_maps->tasks.with([&](ShareTasks& tasks) {
            if (auto it = tasks.removed.find(id); it != tasks.removed.end())
                tasks.removed.erase(it);
        });
        m_supervisor.readmit(id);
    }
    co_return removed;
}

Result<void> Core::reconnect(std::string_view id) const
{
    auto found = m_store->find(id);
    if (!found)
        return fail(std::move(found.error()));
    if (!*found)
        return fail(std::string(connection_not_found_message));
    if (is_database(**found))
        m_supervisor.start(std::move(**found));
    else
        start(std::move(**found));
    return {};
}

Result<void> Core::start_all() const
{
    if (auto started = m_supervisor.start_all(); !started)
        return started;
    start_watch();
    auto connections = m_store->load();
    if (!connections)
        return fail(std::move(connections.error()));
    // As for the tunnels: no share link task for an id the program would not make.
    for (Connection& connection : *connections)
        if (is_share(connection) && is_connection_id(connection.id))
            start(std::move(connection));
    return {};
}

Task<void> Core::stop_all() const
{
    std::vector<AbortHandle> aborted = m_maps->tasks.with([](ShareTasks& tasks) {
        std::vector<AbortHandle> handles;
        for (auto& entry : tasks.running) {
            entry.second.abort();
            handles.push_back(entry.second);
        }
        tasks.running.clear();
        return handles;
    });
    // As in remove: no share link task may be in the middle of starting a tunnel once the tunnels
    // are stopped.
    for (const AbortHandle& task : aborted)
        co_await task.settled();
    co_await m_supervisor.stop_all();
}

std::optional<ShareReport> Core::share_report(std::string_view id) const
{
    return m_maps->share_reports.with([&](const auto& reports) -> std::optional<ShareReport> {
        if (auto it = reports.find(id); it != reports.end())
            return it->second.value;
        return std::nullopt;
    });
}

bool Core::put_share_report(std::string_view id, ShareReport report) const
{
    // Written before the lock is taken; the old report leaves the map under the lock but is
    // compared and dropped outside it.
    WithText<ShareReport> kept = with_text(report, &report_json);
    std::optional<WithText<ShareReport>> old
        = m_maps->share_reports.with([&](auto& reports) -> std::optional<WithText<ShareReport>> {
              auto [it, inserted] = reports.try_emplace(std::string(id), kept);
              if (inserted)
                  return std::nullopt;
              return std::exchange(it->second, std::move(kept));
          });
    return !old || old->value != report;
}

std::optional<DbCheck> Core::db_check(std::string_view id) const
{
    return m_maps->db_checks.with([&](const auto& checks) -> std::optional<DbCheck> {
        if (auto it = checks.find(id); it != checks.end())
            return it->second.value;
        return std::nullopt;
    });
}

bool Core::put_db_check(std::string_view id, DbCheck check) const
{
    WithText<DbCheck> kept = with_text(std::move(check), &db_check_json);
    return m_maps->db_checks.with([&](auto& checks) {
        auto [it, inserted] = checks.try_emplace(std::string(id), kept);
        if (inserted)
            return true;
        const bool changed = check_changed(it->second.value, kept.value);
        it->second = std::move(kept);
        return changed;
    });
}

bool Core::has_task(std::string_view id) const
{
    return m_maps->tasks.with([&](const ShareTasks& tasks) { return tasks.running.contains(id); });
}

Task<Result<json::Value>> remove_connection(Core core, std::string id)
{
    auto removed = co_await core.remove(std::move(id));
    if (!removed)
        co_return Result<json::Value>(std::unexpected(std::move(removed.error())));
    co_return json::Value(nullptr);
}

Task<Result<json::Value>> reconnect(Core core, std::string id)
{
    auto restarted = core.reconnect(id);
    if (!restarted)
        co_return Result<json::Value>(std::unexpected(std::move(restarted.error())));
    co_return json::Value(nullptr);
}

} // namespace kavel
