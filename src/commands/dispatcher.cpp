#include "commands/dispatcher.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kavel {

std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string state_not_managed_text(std::string_view state, std::string_view command)
{
    return fmt::format("state not managed for field `{}` on command `{}`; it is registered at start-up", state, command);
}

CommandResult command_result(Result<json::Value> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return std::move(*result);
}

CommandResult command_result(Result<void> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return json::Value(nullptr);
}

namespace {

using Rejection = std::unexpected<std::string>;

// One argument by key: present, and of the type (and range) the command takes.
template <class T>
std::expected<T, std::string> take(const json::Value& args, std::string_view command, std::string_view key)
{
    const auto found = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || found == args.end())
        return Rejection(missing_key_text(command, key));
    auto value = json::read_as<T>(*found, key);
    if (!value)
        return Rejection(invalid_args_text(key, command, value.error().text()));
    return std::move(*value);
}

// The state a command takes, or none ("check_updates" takes the application itself).
std::string_view state_of(std::string_view command)
{
    if (command == "update_state")
        return "updates";
    if (command == "check_updates")
        return {};
    return "core";
}

std::optional<std::string> check_state(const Dispatcher& dispatcher, std::string_view command)
{
    const std::string_view state = state_of(command);
    if (state.empty() || !dispatcher.has_state || dispatcher.has_state(state))
        return std::nullopt;
    return state_not_managed_text(state, command);
}

void send(const Answer& answer, CommandResult result)
{
    if (result)
        answer.resolve(std::move(*result));
    else
        answer.reject(std::move(result.error()));
}

// A task command from its state to its answer: the state, then each argument in the table's
// order, then the body.
Task<CommandResult> run_task_body(const Dispatcher& d, const std::string& command, const json::Value& args)
{
    if (auto rejected = check_state(d, command))
        co_return Rejection(std::move(*rejected));
    const CommandBodies& b = d.bodies;

    if (command == "add_database") {
        auto code = take<std::string>(args, command, "code");
        if (!code)
            co_return Rejection(std::move(code.error()));
        auto port = take<uint16_t>(args, command, "port");
        if (!port)
            co_return Rejection(std::move(port.error()));
        co_return co_await b.add_database(std::move(*code), *port);
    }
    if (command == "add_share") {
        auto code = take<std::string>(args, command, "code");
        if (!code)
            co_return Rejection(std::move(code.error()));
        co_return co_await b.add_share(std::move(*code));
    }
    if (command == "check_database" || command == "remove_connection" || command == "reconnect") {
        auto id = take<std::string>(args, command, "id");
        if (!id)
            co_return Rejection(std::move(id.error()));
        const auto& body = command == "check_database" ? b.check_database
            : command == "remove_connection"          ? b.remove_connection
                                                      : b.reconnect;
        co_return co_await body(std::move(*id));
    }
    if (command == "fix_sql") {
        auto id = take<std::string>(args, command, "id");
        if (!id)
            co_return Rejection(std::move(id.error()));
        auto instance = take<std::string>(args, command, "instance");
        if (!instance)
            co_return Rejection(std::move(instance.error()));
        co_return co_await b.fix_sql(std::move(*id), std::move(*instance));
    }
    if (command == "test_api") {
        auto id = take<std::string>(args, command, "id");
        if (!id)
            co_return Rejection(std::move(id.error()));
        auto path = take<std::string>(args, command, "path");
        if (!path)
            co_return Rejection(std::move(path.error()));
        auto key = take<std::string>(args, command, "key");
        if (!key)
            co_return Rejection(std::move(key.error()));
        auto method = take<std::string>(args, command, "method");
        if (!method)
            co_return Rejection(std::move(method.error()));
        co_return co_await b.test_api(std::move(*id), std::move(*path), std::move(*key), std::move(*method));
    }
    // check_updates
    co_return co_await b.check_updates();
}

Task<void> run_task_command(std::shared_ptr<const Dispatcher> dispatcher, std::string command, json::Value args,
    Answer answer)
{
    CommandResult result = co_await run_task_body(*dispatcher, command, args);
    send(answer, std::move(result));
}

CommandResult run_quick(const Dispatcher& d, std::string_view command)
{
    if (auto rejected = check_state(d, command))
        return Rejection(std::move(*rejected));
    if (command == "list_connections")
        return d.bodies.list_connections();
    if (command == "default_port")
        return json::Value(d.bodies.default_port());
    return d.bodies.update_state();
}

// A table without a body for a name does not take that name (the shell then rejects it as
// unknown) rather than fail inside a task.
bool has_body(const CommandBodies& b, std::string_view command)
{
    if (command == "list_connections")
        return bool(b.list_connections);
    if (command == "default_port")
        return bool(b.default_port);
    if (command == "update_state")
        return bool(b.update_state);
    if (command == "add_database")
        return bool(b.add_database);
    if (command == "add_share")
        return bool(b.add_share);
    if (command == "check_database")
        return bool(b.check_database);
    if (command == "fix_sql")
        return bool(b.fix_sql);
    if (command == "test_api")
        return bool(b.test_api);
    if (command == "remove_connection")
        return bool(b.remove_connection);
    if (command == "reconnect")
        return bool(b.reconnect);
    return bool(b.check_updates);
}

} // namespace

bool dispatch(std::shared_ptr<const Dispatcher> dispatcher, std::string_view command, json::Value args, Answer answer)
{
    if (std::ranges::find(command_names, command) == command_names.end() || !has_body(dispatcher->bodies, command))
        return false;
    if (command == "list_connections" || command == "default_port" || command == "update_state") {
        send(answer, run_quick(*dispatcher, command));
        return true;
    }
    Executor workers = dispatcher->workers;
    spawn_detached(workers, run_task_command(std::move(dispatcher), std::string(command), std::move(args), std::move(answer)));
    return true;
}

} // namespace kavel
