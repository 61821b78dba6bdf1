#include "checks/client_check.hpp"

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

} // namespace kavel
