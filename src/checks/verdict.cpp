#include "checks/verdict.hpp"

#include <array>

#include <fmt/format.h>

#include "checks/probes.hpp"

namespace kavel {

namespace {

constexpr std::string_view kTunnelNotRunning = "The connection is not running on this PC. Try Retry now.";

DbVerdict problem_only(std::string problem) { return DbVerdict { .problem = std::move(problem) }; }

std::string nothing_answers(DbKind kind, uint16_t port)
{
    if (kind == DbKind::Tcp)
        return fmt::format("Nothing answers on port {} on this PC. Start the program, or check its port.", port);
    return fmt::format("Nothing answers on port {} on this PC.", port);
}

std::string turned_away(DbKind kind, uint16_t port, bool through_tunnel, std::string_view message)
{
    if (through_tunnel)
        return fmt::format("The server's {} answered, but turned the connection away: {}", db_kind_name(kind), message);
    return fmt::format("{} answers on port {}, but turns connections away: {}", db_kind_name(kind), port, message);
}

std::string not_found(DbKind kind, uint16_t port, bool through_tunnel, std::string_view reason)
{
    if (through_tunnel) {
        const std::string who = kind == DbKind::Tcp ? std::string("the program on the server")
                                                    : fmt::format("the server's {}", db_kind_name(kind));
        return fmt::format("The relay connected, but {} did not answer ({}). On the server PC, Tovrin Kavel Connect "
                           "shows what to fix; the server may also be switched off.",
            who, reason);
    }
    return fmt::format("Something answers on port {}, but it is not {} ({}).", port, db_kind_name(kind), reason);
}

std::string found_elsewhere(DbKind expected, DbKind found, uint16_t port, std::string_view product)
{
    return fmt::format("Port {0} answers, but it is {1}, not {2}. In Tovrin Kavel, set this server's database to {3}, "
                       "or enter {2}'s own port.",
        port, product, db_kind_name(expected), db_kind_name(found));
}

} // namespace

json::Value db_verdict_json(const DbVerdict& verdict)
{
    json::Value out = json::Value::object();
    out["ok"] = verdict.ok;
    out["product"] = json::optional_text(verdict.product);
    out["version"] = json::optional_text(verdict.version);
    out["problem"] = json::optional_text(verdict.problem);
    out["found"] = verdict.found ? db_kind_to_json(*verdict.found) : json::Value(nullptr);
    return out;
}

json::Value db_verdict_json(const std::optional<DbVerdict>& verdict)
{
    return verdict ? db_verdict_json(*verdict) : json::Value(nullptr);
}

json::Value db_check_json(const DbCheck& check)
{
    json::Value out = db_verdict_json(check.verdict);
    out["at"] = format_rfc3339(check.at);
    return out;
}

DbVerdict check_db_port(DbKind expected, uint16_t port, bool through_tunnel, const ProbeTimings& timings)
{
    const Millis first_read = through_tunnel ? timings.first_read_tunnel : timings.first_read_local;
    ProbeOutcome first;
    {
        auto socket = connect_local(port, first_read, timings);
        if (!socket)
            return problem_only(through_tunnel ? std::string(kTunnelNotRunning) : nothing_answers(expected, port));
        first = probe_database(expected, *socket, through_tunnel, timings);
    }

    if (auto* answered = std::get_if<Answered>(&first)) {
        DbVerdict verdict { .ok = true };
        if (!answered->product.empty())
            verdict.product = std::move(answered->product);
        verdict.version = std::move(answered->version);
        return verdict;
    }
    if (auto* away = std::get_if<TurnedAway>(&first))
        return problem_only(turned_away(expected, port, through_tunnel, away->message));

    const std::string reason(reason_text(first));
    if (expected != DbKind::Tcp) {
        const Millis other_read = through_tunnel ? timings.other_read_tunnel : timings.other_read_local;
        constexpr std::array others { DbKind::MySql, DbKind::SqlServer, DbKind::Postgres, DbKind::MongoDb };
        for (DbKind other : others) {
            if (other == expected)
                continue;
            ProbeOutcome outcome;
            {
                auto socket = connect_local(port, other_read, timings);
                if (!socket)
                    continue;
                outcome = probe_database(other, *socket, through_tunnel, timings);
            }
            auto* answered = std::get_if<Answered>(&outcome);
            if (!answered)
                continue;
            if (through_tunnel)
                return DbVerdict {
                    .ok = true, .product = answered->product, .version = answered->version, .found = other
                };
            return DbVerdict { .problem = found_elsewhere(expected, other, port, answered->product), .found = other };
        }
    }
    return problem_only(not_found(expected, port, through_tunnel, reason));
}

} // namespace kavel
