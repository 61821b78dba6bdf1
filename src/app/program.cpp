#include "app/program.hpp"

#include <utility>

#include <boost/asio/use_future.hpp>

#include "app/startup.hpp"
#include "commands/add.hpp"
#include "commands/check_database.hpp"
#include "commands/default_port.hpp"
#include "commands/fix_sql.hpp"
#include "commands/test_api.hpp"
#include "support/json.hpp"

namespace kavel {

Task<void> start_connections(Core core)
{
    if (auto started = core.start_all(); !started)
        write_error_line(start_connections_failed_line(started.error()));
    co_return;
}

Task<void> quit_app(std::shared_ptr<const Core> core, std::function<void(int status)> exit)
{
    if (core)
        co_await core->stop_all();
    exit(0);
}

void stop_all_blocking(const Core& core) { asio::co_spawn(core.executor(), core.stop_all(), asio::use_future).get(); }

std::function<std::optional<CoreHooks>()> core_hooks(std::function<std::shared_ptr<const Core>()> find_core)
{
    return [find_core = std::move(find_core)]() -> std::optional<CoreHooks> {
        std::shared_ptr<const Core> core = find_core ? find_core() : nullptr;
        if (!core)
            return std::nullopt;
        return CoreHooks { [core] { return core->stop_all(); }, [core] { return core->start_all(); } };
    };
}

namespace {

// A body of another module, its error turned into the page's text.
Task<CommandResult> answer_of(Task<Result<json::Value>> body)
{
    Result<json::Value> result = co_await std::move(body);
    co_return command_result(std::move(result));
}

Task<CommandResult> check_updates_answer(UpdateDeps deps)
{
    std::expected<std::string, std::string> outcome = co_await check_updates(std::move(deps));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    co_return json::Value(std::move(*outcome));
}

CommandText list_connections(const Core& core)
{
    auto text = core.list_text();
    if (!text)
        return std::unexpected(text.error().text());
    return std::move(*text);
}

} // namespace

CommandBodies command_bodies(CommandState state)
{
    CommandBodies b;
    auto core = state.core;
    b.list_connections = [core] { return list_connections(*core()); };
    b.default_port = [core] { return default_port(core()->store()); };
    b.update_state = [updates = state.updates] { return update_state_json(updates()->snapshot()); };
    b.add_database
        = [core](std::string code, uint16_t port) { return answer_of(add_database(*core(), std::move(code), port)); };
    b.add_share = [core](std::string code) { return answer_of(add_share(*core(), std::move(code))); };
    b.check_database = [core](std::string id) { return answer_of(check_database(*core(), std::move(id))); };
    b.fix_sql = [core](std::string id, std::string instance) {
        return answer_of(fix_sql(*core(), std::move(id), std::move(instance)));
    };
    b.test_api = [core](std::string id, std::string path, std::string key, std::string method) {
        return answer_of(test_api(*core(), std::move(id), std::move(path), std::move(key), std::move(method)));
    };
    b.remove_connection = [core](std::string id) { return answer_of(remove_connection(*core(), std::move(id))); };
    b.reconnect = [core](std::string id) { return answer_of(reconnect(*core(), std::move(id))); };
    b.check_updates = [deps = state.update_deps] { return check_updates_answer(deps()); };
    return b;
}

} // namespace kavel
