#include "core/client_watch.hpp"

#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace kavel {

DbVerdict client_probe_job(DbKind db, uint16_t port, const ProbeTimings& timings)
{
    return check_db_port(db, port, true, timings);
}

Connection adopt_engine(Connection connection, DbKind found)
{
    auto& kind = std::get<DatabaseKind>(connection.kind);
    kind.db = found;
    connection.server = fmt::format("127.0.0.1{}{}", found == DbKind::SqlServer ? ',' : ':', kind.port);
    return connection;
}

bool check_changed(const std::optional<DbCheck>& before, const DbCheck& after)
{
    return !before || before->verdict != after.verdict;
}

std::vector<std::string> connected_client_ids(const std::vector<Connection>& connections, const Supervisor& supervisor)
{
    std::vector<std::string> ids;
    for (const auto& connection : connections) {
        if (!is_database(connection))
            continue;
        const auto status = supervisor.status(connection.id);
        if (status && status->state == ConnectionState::Connected)
            ids.push_back(connection.id);
    }
    return ids;
}

Task<Result<DbCheck>> Core::check_client(std::string id) const
{
    auto found = m_store->find(id);
    if (!found)
        co_return Result<DbCheck>(std::unexpected(std::move(found.error())));
    if (!*found)
        co_return Result<DbCheck>(std::unexpected(Error { std::string(connection_not_found_message), {} }));
    if (!is_database(**found))
        co_return Result<DbCheck>(std::unexpected(Error { std::string(kOnlyClientTested), {} }));
    Connection connection = std::move(**found);
    const DatabaseKind expected = std::get<DatabaseKind>(connection.kind);

    // The probe blocks on its sockets for up to its time-outs: the blocking pool runs it.
    auto job = answering_failures(
        [expected, probes = m_timings.probes] { return client_probe_job(expected.db, expected.port, probes); });
    Result<DbVerdict> probed = co_await run_blocking(m_blocking, std::move(job));
    if (!probed)
        co_return Result<DbCheck>(std::unexpected(std::move(probed.error())));
    DbVerdict verdict = std::move(*probed);

    // Another engine answered through the tunnel: the connection is that engine from now on. The
    // tunnel leads to the same port either way, so it is not restarted.
    if (verdict.found) {
        if (auto saved = m_store->update(adopt_engine(std::move(connection), *verdict.found)); !saved)
            co_return Result<DbCheck>(std::unexpected(std::move(saved.error())));
    }

    DbCheck check { std::move(verdict), utc_now() };
    if (put_db_check(id, check))
        m_notify();
    co_return check;
}

Task<void> watch_clients(Core core)
{
    for (;;) {
        co_await sleep_for(core.timings().watch_first);
        // A list that cannot be read makes an empty pass; the next one tries again.
        auto connections = core.store().load();
        const auto ids
            = connections ? connected_client_ids(*connections, core.supervisor()) : std::vector<std::string> {};
        // One after another; each test stores its check and notifies by itself.
        for (const std::string& id : ids)
            (void)co_await core.check_client(id);
        co_await sleep_for(core.timings().watch_pause);
    }
}

} // namespace kavel
