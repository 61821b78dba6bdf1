#include "tunnels/supervisor.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "runtime/guarded.hpp"
#include "runtime/stop_signal.hpp"
#include "tunnels/tunnel.hpp"

namespace kavel {

struct Supervisor::Statuses : Guarded<std::map<std::string, ConnectionStatus, std::less<>>> { };

struct TunnelMaps {
    std::map<std::string, StopSender, std::less<>> map;
    // The ids removed while the program runs. A caller that read the list before a removal (a
    // reconnect, a share link pass) would otherwise start a tunnel for the id after it was stopped,
    // and nothing would ever stop that one.
    std::set<std::string, std::less<>> removed;
};

struct Supervisor::Tunnels : Guarded<TunnelMaps> { };

// Takes the id's sender out of the map and sets it (its task kills frpc and ends), if it is there.
void Supervisor::take_out_and_set(Tunnels& tunnels, std::string_view id)
{
    tunnels.with([&](auto& running) {
        if (auto it = running.map.find(id); it != running.map.end()) {
            it->second.set();
            running.map.erase(it);
        }
    });
}

Supervisor::Supervisor(std::filesystem::path frpc_exe, std::shared_ptr<ConnectionStore> store, Notifier on_change,
    Executor workers, Executor blocking, Timings timings, TunnelClock clock, TunnelCheck check)
    : m_frpc_exe(std::move(frpc_exe))
    , m_store(std::move(store))
    , m_statuses(std::make_shared<Statuses>())
    , m_tunnels(std::make_shared<Tunnels>())
    , m_on_change(std::move(on_change))
    , m_workers(std::move(workers))
    , m_blocking(std::move(blocking))
    , m_timings(timings)
    , m_clock(std::move(clock))
    , m_check(std::move(check))
{
}

Supervisor::Supervisor(std::filesystem::path frpc_exe, std::shared_ptr<ConnectionStore> store, Notifier on_change,
    Runtime& runtime, Timings timings, TunnelClock clock, TunnelCheck check)
    : Supervisor(std::move(frpc_exe), std::move(store), std::move(on_change), runtime.executor(),
        runtime.blocking_executor(), timings, std::move(clock), std::move(check))
{
}

bool Supervisor::is_running(std::string_view id) const
{
    return m_tunnels->with([&](auto& tunnels) { return tunnels.map.contains(id); });
}

void Supervisor::set_status(std::string_view id, ConnectionState state, std::optional<std::string> message) const
{
    const bool changed = m_statuses->with([&](auto& statuses) {
        auto it = statuses.find(id);
        if (it != statuses.end() && it->second.state == state && it->second.message == message)
            return false;
        ConnectionStatus status { state, std::move(message), utc_now() };
        if (it != statuses.end())
            it->second = std::move(status);
        else
            statuses.emplace(std::string(id), std::move(status));
        return true;
    });
    if (changed)
        m_on_change();
}

void Supervisor::stop(std::string_view id, ConnectionState state, std::string_view message) const
{
    take_out_and_set(*m_tunnels, id);
    set_status(id, state, std::string(message));
}

void Supervisor::remove(std::string_view id) const
{
    m_tunnels->with([&](auto& tunnels) {
        tunnels.removed.emplace(id);
        if (auto it = tunnels.map.find(id); it != tunnels.map.end()) {
            it->second.set();
            tunnels.map.erase(it);
        }
    });
    m_statuses->with([&](auto& statuses) {
        if (auto it = statuses.find(id); it != statuses.end())
            statuses.erase(it);
    });
    m_on_change();
}

void Supervisor::readmit(std::string_view id) const
{
    m_tunnels->with([&](auto& tunnels) {
        if (auto it = tunnels.removed.find(id); it != tunnels.removed.end())
            tunnels.removed.erase(it);
    });
}

void Supervisor::start(Connection connection) const
{
    auto [sender, receiver] = make_stop_signal();
    const bool registered = m_tunnels->with([&](auto& tunnels) {
        // Checked under the lock that remove takes: a start either comes before the removal, which
        // then stops it, or finds the id removed.
        if (tunnels.removed.contains(connection.id))
            return false;
        auto [it, inserted] = tunnels.map.try_emplace(connection.id, sender);
        if (!inserted) {
            // The older task kills its frpc and ends on its own schedule; the new one starts at once.
            it->second.set();
            it->second = sender;
        }
        return true;
    });
    if (!registered)
        return;
    set_status(connection.id, ConnectionState::Connecting, std::nullopt);
    // A strand of its own keeps the task's two pipe readers and its log writes in one sequence.
    // The task handles its failures itself; anything that still escapes it is a broken invariant and
    // ends the program rather than leave a registered tunnel without its task.
    asio::co_spawn(asio::make_strand(m_workers), run_tunnel(*this, std::move(connection), std::move(receiver)),
        [](std::exception_ptr failure) {
            if (failure)
                std::rethrow_exception(failure);
        });
}

std::optional<ConnectionStatus> Supervisor::status(std::string_view id) const
{
    return m_statuses->with([&](auto& statuses) -> std::optional<ConnectionStatus> {
        auto it = statuses.find(id);
        if (it == statuses.end())
            return std::nullopt;
        return it->second;
    });
}

Result<void> Supervisor::start_all() const
{
    auto connections = m_store->load();
    if (!connections)
        return fail(std::move(connections.error()));
    // A record whose id the program would not make (written by hand) gets no tunnel: its
    // configuration and log are named after the id.
    for (Connection& connection : *connections)
        if (is_database(connection) && is_connection_id(connection.id))
            start(std::move(connection));
    return {};
}

Task<void> Supervisor::stop_all() const
{
    const auto ids = m_tunnels->with([&](auto& tunnels) {
        std::vector<std::string> keys;
        for (const auto& entry : tunnels.map)
            keys.push_back(entry.first);
        return keys;
    });
    for (const std::string& id : ids)
        take_out_and_set(*m_tunnels, id);
    if (!ids.empty())
        co_await sleep_for(m_timings.stop_grace);
}

std::chrono::steady_clock::time_point Supervisor::now() const
{
    return m_clock.now ? m_clock.now() : std::chrono::steady_clock::now();
}

Task<void> Supervisor::sleep(Millis duration) const
{
    if (m_clock.sleep)
        co_await m_clock.sleep(duration);
    else
        co_await sleep_for(duration);
}

} // namespace kavel
