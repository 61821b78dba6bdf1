#include "core/share_link.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "checks/https_probe.hpp"
#include "checks/share_checks.hpp"
#include "checks/socket.hpp"
#include "relay/frpc_config.hpp"
#include "relay/relay.hpp"

namespace kavel {

std::string keeps_trying_message(std::string_view failure) { return fmt::format("{} It keeps trying.", failure); }

std::string config_not_saved_message(std::string_view failure)
{
    return fmt::format("Could not save the config: {}", failure);
}

namespace {

// What a pass that got no usable link configuration has to go on: the refusal's HTTP status, if the
// relay refused, and the text for the user.
struct PassFailure {
    std::optional<uint16_t> status;
    std::string text;
};

bool is_abort(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

bool has_saved_config(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size > 0;
}

// Blocks the calling worker for at most `timeout`: the reachability tests are that short.
bool accepts_connection(uint16_t port, Millis timeout) { return connect_loopback(port, timeout).has_value(); }

} // namespace

Task<void> run_share_link(Core core, Connection connection)
{
    const auto* share = std::get_if<ShareKind>(&connection.kind);
    if (!share)
        co_return;
    const std::string id = connection.id;
    const std::string user = share->user;
    const std::string base = core.relay_base();
    const RelayOptions options = core.relay_options();
    const Supervisor& supervisor = core.supervisor();
    ConnectionStore& store = core.store();
    const Executor blocking = core.blocking_executor();
    const ProbeTimings probes = core.timings().probes;
    const std::string root = "/";
    std::optional<std::string> started_version;

    for (;;) {
        // The link configuration, or why there is none this time. Opening the sealed secret can
        // wait on the desktop's keyring and the relay call on the network: both run on the
        // blocking pool, in one step.
        auto fetch = [core, id, base, user, options]() -> std::variant<LinkConfig, PassFailure> {
            auto secret = core.store().read_link_secret(id);
            if (!secret)
                return PassFailure { std::nullopt, secret.error().text() };
            auto answer = fetch_link_config(base, user, *secret, options);
            if (!answer)
                return PassFailure { answer.error().refused_status(), answer.error().text() };
            if (answer->config.empty())
                return PassFailure { std::nullopt, std::string(empty_config_message) };
            return std::move(*answer);
        };
        auto outcome = co_await run_blocking(blocking, std::move(fetch));
        std::optional<LinkConfig> fetched;
        PassFailure failure;
        if (auto* config = std::get_if<LinkConfig>(&outcome))
            fetched = std::move(*config);
        else
            failure = std::move(std::get<PassFailure>(outcome));

        if (!fetched) {
            if (failure.status == 403) {
                supervisor.stop(id, ConnectionState::CutOff, link_disabled_message);
                started_version.reset();
            } else if (failure.status == 401) {
                supervisor.stop(id, ConnectionState::CutOff, not_the_server_message);
                started_version.reset();
            } else if (has_saved_config(store.config_path(id))) {
                // Without the relay, the configuration saved earlier still makes a tunnel; once this
                // task has started one, the tunnel restarts on its own and is left to it.
                if (!started_version && !supervisor.is_running(id)) {
                    supervisor.start(connection);
                    started_version = std::string();
                }
            } else {
                supervisor.stop(id, ConnectionState::Error, keeps_trying_message(failure.text));
            }
            co_await sleep_for(core.timings().link_interval);
            continue;
        }
        LinkConfig link = std::move(*fetched);

        // The tunnel: rewritten and restarted only for a new version or when it is down.
        if (!(started_version && *started_version == link.version && supervisor.is_running(id))) {
            if (auto runnable = check_frpc_config(link.config, TunnelSide::Share); !runnable) {
                // Not saved: a tunnel that runs keeps the configuration it has; the error shows.
                const std::string message = keeps_trying_message(runnable.error().text());
                if (supervisor.is_running(id))
                    supervisor.set_status(id, ConnectionState::Error, message);
                else
                    supervisor.stop(id, ConnectionState::Error, message);
            } else if (auto written = store.write_config(id, link.config); !written) {
                supervisor.stop(id, ConnectionState::Error, config_not_saved_message(written.error().text()));
            } else {
                supervisor.start(connection);
                started_version = link.version;
            }
        }

        // The local checks, one after another.
        const std::string route = link.app_route == "host" ? "/" : "/api/";
        const bool probe_api = link.app_access && link.app_port != 0;
        const ShareCheckInput input { route, link.db_port, link.app_port, link.db_kind, link.db_access, probe_api,
            link.app_https };
        ShareChecks checks;
        try {
            auto job = [input, probes] { return run_share_checks(input, probes); };
            checks = co_await run_blocking(blocking, std::move(job));
        } catch (...) {
            if (is_abort(std::current_exception()))
                throw;
            checks = ShareChecks {};
        }
        if (probe_api && link.app_https)
            checks.api = co_await probe_https(blocking, link.app_port, route, probes);
        std::vector<ApiCheck> service_checks;
        for (const LinkService& service : link.services) {
            ApiCheck check;
            if (service.https) {
                check = co_await probe_https(blocking, service.port, root, probes);
            } else {
                try {
                    auto job = [port = service.port, probes] { return probe_http(port, "/", probes); };
                    check = co_await run_blocking(blocking, std::move(job));
                } catch (...) {
                    if (is_abort(std::current_exception()))
                        throw;
                    check = ApiCheck {};
                }
            }
            if (check.problem)
                check.problem = reword_for_service(*check.problem);
            service_checks.push_back(std::move(check));
        }
        const Millis reach = core.timings().reach_timeout;
        const bool db_listening = link.db_access && link.db_port != 0 && accepts_connection(link.db_port, reach);
        const bool app_listening = probe_api && accepts_connection(link.app_port, reach);

        ShareReport report { std::move(link), db_listening, app_listening, std::move(checks.database),
            std::move(checks.instances), std::move(checks.api), std::move(service_checks) };
        if (core.put_share_report(id, std::move(report)))
            core.notify()();

        co_await sleep_for(core.timings().link_interval);
    }
}

Task<void> share_link_task(Core core, Connection connection)
{
    auto run = run_share_link(std::move(core), std::move(connection));
    co_await std::move(run);
}

} // namespace kavel
