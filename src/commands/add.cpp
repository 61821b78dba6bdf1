#include "commands/add.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "relay/frpc_config.hpp"
#include "relay/pairing.hpp"
#include "relay/relay.hpp"

namespace kavel {

std::string port_used_here_message(uint16_t port)
{
    return fmt::format("Port {} is already used by another connection here. Choose another.", port);
}

std::string port_held_elsewhere_message(uint16_t port)
{
    return fmt::format("Port {} is in use by another program on this PC. Choose another.", port);
}

std::string new_connection_id()
{
    std::string hex;
    for (char c : platform::random_uuid_v4())
        if (c != '-')
            hex.push_back(c);
    hex.resize(12);
    return hex;
}

std::string answered_port_range_message(uint16_t port)
{
    return fmt::format("Tovrin Kavel gave this connection port {}, outside 1024 to 65535. Nothing was added.", port);
}

std::string answered_port_used_here_message(uint16_t port)
{
    return fmt::format(
        "Tovrin Kavel gave this connection port {}, which another connection here already uses. Nothing was added.",
        port);
}

std::string answered_port_held_elsewhere_message(uint16_t port)
{
    return fmt::format(
        "Tovrin Kavel gave this connection port {}, which another program on this PC is using. Nothing was added.",
        port);
}

namespace {

// What each failing check answers, in the words of where the port came from.
struct PortTexts {
    std::string (*out_of_range)(uint16_t port);
    std::string (*used_here)(uint16_t port);
    std::string (*held_elsewhere)(uint16_t port);
};

// The checks in order: the range, the ports of the stored client connections, a listener on
// 127.0.0.1; the first that fails answers.
Result<void> check_port(const ConnectionStore& store, uint16_t port, const PortTexts& texts)
{
    if (port < 1024)
        return fail(texts.out_of_range(port));
    auto used = store.used_ports();
    if (!used)
        return fail(std::move(used.error()));
    if (std::find(used->begin(), used->end(), port) != used->end())
        return fail(texts.used_here(port));
    if (!platform::can_listen_on_loopback(port))
        return fail(texts.held_elsewhere(port));
    return {};
}

} // namespace

Result<void> check_chosen_port(const ConnectionStore& store, uint16_t port)
{
    static constexpr PortTexts texts {
        [](uint16_t) { return std::string(port_range_message); },
        port_used_here_message,
        port_held_elsewhere_message,
    };
    return check_port(store, port, texts);
}

Result<void> check_answered_port(const ConnectionStore& store, uint16_t port)
{
    static constexpr PortTexts texts {
        answered_port_range_message,
        answered_port_used_here_message,
        answered_port_held_elsewhere_message,
    };
    return check_port(store, port, texts);
}

namespace {

Result<json::Value> failed(Error error) { return std::unexpected(std::move(error)); }
Result<json::Value> failed(std::string_view text) { return std::unexpected(Error { std::string(text), {} }); }

} // namespace

Task<Result<json::Value>> add_share(Core core, std::string code)
{
    auto serialised = co_await core.add_lock().lock();

    const std::string base = core.relay_base();
    const std::string machine = host_name();
    const auto canonical = normalize_code(code);
    if (!canonical)
        co_return failed(not_a_code_message);
    auto activate = [base, code = *canonical, machine, options = core.relay_options()] {
        return activate_server_code(base, code, machine, options);
    };
    auto activated = co_await run_blocking(core.blocking_executor(), std::move(activate));
    if (!activated)
        co_return failed(activated.error().to_error());

    Connection connection { new_connection_id(), ShareKind { activated->frp.user }, activated->customer_name,
        host_name(), activated->hostname, utc_now() };
    auto stored = core.store().load();
    if (!stored)
        co_return failed(std::move(stored.error()));
    // A server code that leads to a link user this PC already shares replaces that share whole.
    for (const Connection& old : *stored) {
        if (old.kind != connection.kind)
            continue;
        auto removed = co_await core.remove(old.id);
        if (!removed)
            co_return failed(std::move(removed.error()));
    }
    // Sealing the link secret can wait on the desktop's keyring: the blocking pool does it.
    auto save = [core, connection, secret = activated->frp.secret] { return core.store().add(connection, "", secret); };
    auto added = co_await run_blocking(core.blocking_executor(), std::move(save));
    if (!added)
        co_return failed(std::move(added.error()));
    core.start(connection);
    co_return connection_json(connection);
}

Task<Result<json::Value>> add_database(Core core, std::string code, uint16_t port)
{
    auto serialised = co_await core.add_lock().lock();

    // Everything that can be checked here comes before the relay is asked, the port before the code.
    if (auto usable = check_chosen_port(core.store(), port); !usable)
        co_return failed(std::move(usable.error()));
    const std::string base = core.relay_base();
    const std::string machine = host_name();
    const auto canonical = normalize_code(code);
    if (!canonical)
        co_return failed(not_a_code_message);
    auto redeem = [base, code = *canonical, machine, port, options = core.relay_options()] {
        return redeem_client_code(base, code, machine, port, options);
    };
    auto redeemed = co_await run_blocking(core.blocking_executor(), std::move(redeem));
    if (!redeemed)
        co_return failed(redeemed.error().to_error());
    if (redeemed->visitor.config.empty())
        co_return failed(empty_visitor_message);
    if (auto runnable = check_frpc_config(redeemed->visitor.config, TunnelSide::Client); !runnable)
        co_return failed(std::move(runnable.error()));

    // The tunnel listens on the port the relay answered, which may differ from the one checked above:
    // it has to pass the same checks before anything is stored.
    const uint16_t bind_port = redeemed->visitor.bind_port;
    if (auto usable = check_answered_port(core.store(), bind_port); !usable)
        co_return failed(std::move(usable.error()));
    Connection connection { new_connection_id(), DatabaseKind { bind_port, redeemed->db_kind }, redeemed->customer_name,
        redeemed->pc_name, redeemed->server, utc_now() };
    if (auto added = core.store().add(connection, redeemed->visitor.config, std::nullopt); !added)
        co_return failed(std::move(added.error()));
    core.supervisor().start(connection);
    co_return connection_json(connection);
}

} // namespace kavel
