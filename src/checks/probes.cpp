#include "checks/probes.hpp"

namespace kavel {

namespace {

ProbeOutcome failed_read(ReadFailure failure)
{
    if (failure == ReadFailure::TimedOut)
        return NoAnswer {};
    return HungUp {};
}

ProbeOutcome probe_sql_server(const Socket& socket)
{
    if (!send_all(socket, build_prelogin()))
        return HungUp {};
    std::string header, payload;
    ReadFailure failure {};
    if (!read_exact(socket, kTdsHeaderSize, header, failure))
        return failed_read(failure);
    const auto length = tds_payload_length(header);
    if (!length)
        return NotItsAnswer {};
    if (!read_exact(socket, *length, payload, failure))
        return NotItsAnswer {};
    return sql_server_answer(payload);
}

ProbeOutcome probe_mysql(const Socket& socket)
{
    std::string header, payload;
    ReadFailure failure {};
    if (!read_exact(socket, kMySqlHeaderSize, header, failure))
        return failed_read(failure);
    const auto length = mysql_payload_length(header);
    if (!length)
        return NotItsAnswer {};
    if (!read_exact(socket, *length, payload, failure))
        return NotItsAnswer {};
    return mysql_answer(payload);
}

ProbeOutcome probe_postgres(const Socket& socket)
{
    if (!send_all(socket, build_ssl_request()))
        return HungUp {};
    std::string answer;
    ReadFailure failure {};
    if (!read_exact(socket, 1, answer, failure))
        return failed_read(failure);
    return postgres_answer(answer[0]);
}

ProbeOutcome probe_mongodb(const Socket& socket)
{
    if (!send_all(socket, build_is_master()))
        return HungUp {};
    std::string header, body;
    ReadFailure failure {};
    if (!read_exact(socket, kMongoHeaderSize, header, failure))
        return failed_read(failure);
    const auto length = mongodb_body_length(header);
    if (!length)
        return NotItsAnswer {};
    if (!read_exact(socket, *length, body, failure))
        return NotItsAnswer {};
    return mongodb_answer(body);
}

ProbeOutcome probe_tcp(const Socket& socket, bool through_tunnel, const ProbeTimings& timings)
{
    // Locally a successful connection is the whole check. Through the tunnel the relay accepts
    // even when nothing is behind it, so wait for the far side: silence counts as a live program,
    // a hang-up does not.
    if (!through_tunnel)
        return Answered {};
    set_read_timeout(socket, timings.tcp_tunnel_read);
    char buffer[kTcpPeekSize];
    ReadFailure failure {};
    const long got = read_once(socket, buffer, sizeof buffer, failure);
    if (got > 0)
        return Answered {};
    if (got == 0)
        return HungUp {};
    return failure == ReadFailure::TimedOut ? ProbeOutcome(Answered {}) : ProbeOutcome(HungUp {});
}

} // namespace

ProbeOutcome probe_database(DbKind kind, const Socket& socket, bool through_tunnel, const ProbeTimings& timings)
{
    switch (kind) {
    case DbKind::SqlServer:
        return probe_sql_server(socket);
    case DbKind::MySql:
        return probe_mysql(socket);
    case DbKind::Postgres:
        return probe_postgres(socket);
    case DbKind::MongoDb:
        return probe_mongodb(socket);
    case DbKind::Tcp:
        break;
    }
    return probe_tcp(socket, through_tunnel, timings);
}

} // namespace kavel
