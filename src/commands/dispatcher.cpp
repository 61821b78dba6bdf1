#include "commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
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
    return fmt::format(
        "state not managed for field `{}` on command `{}`; it is registered at start-up", state, command);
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

enum class Runs { WithinTheCall, AsTask };

void send(const Answer& answer, CommandResult result)
{
    if (result)
        answer.resolve(std::move(*result));
    else
        answer.reject(std::move(result.error()));
}

void send(const Answer& answer, CommandText result)
{
    if (!result)
        return answer.reject(std::move(result.error()));
    if (answer.resolve_text)
        return answer.resolve_text(std::move(*result));
    auto value = json::parse_strict(*result);
    if (!value)
        return answer.reject(value.error().text());
    answer.resolve(std::move(*value));
}

struct Command;
using QuickRun = void (*)(const CommandBodies& bodies, const Answer& answer);
using TaskRun = Task<CommandResult> (*)(const CommandBodies& bodies, const Command& command, const json::Value& args);

// A row of the table. The argument keys are read in this order; their types are the body's
// parameter types.
struct Command {
    std::string_view name;
    std::string_view state; // the registered state it takes; empty: the application itself
    Runs runs;
    std::array<std::string_view, 4> keys;
    bool (*has_body)(const CommandBodies& bodies);
    QuickRun run_quick;
    TaskRun run_task;
};

template <class Body>
struct TaskParameters;
template <class... Args>
struct TaskParameters<std::function<Task<CommandResult>(Args...)>> {
    using type = std::tuple<Args...>;
};

// Every argument of the body, in the row's order; the first rejection ends the reading.
template <class... Args, size_t... I>
std::expected<std::tuple<Args...>, std::string> read_arguments(
    const Command& command, const json::Value& args, std::tuple<Args...>*, std::index_sequence<I...>)
{
    std::tuple<std::optional<Args>...> read;
    std::string rejection;
    const bool all = ([&] {
        auto value = take<Args>(args, command.name, command.keys[I]);
        if (!value) {
            rejection = std::move(value.error());
            return false;
        }
        std::get<I>(read) = std::move(*value);
        return true;
    }() && ...);
    if (!all)
        return Rejection(std::move(rejection));
    return std::tuple<Args...>(std::move(*std::get<I>(read))...);
}

template <auto body>
Task<CommandResult> run_task_body(const CommandBodies& bodies, const Command& command, const json::Value& args)
{
    using Parameters = typename TaskParameters<std::remove_cvref_t<decltype(bodies.*body)>>::type;
    constexpr size_t arity = std::tuple_size_v<Parameters>;
    auto arguments
        = read_arguments(command, args, static_cast<Parameters*>(nullptr), std::make_index_sequence<arity>());
    if (!arguments)
        co_return Rejection(std::move(arguments.error()));
    co_return co_await std::apply(bodies.*body, std::move(*arguments));
}

template <auto body>
void run_quick_body(const CommandBodies& bodies, const Answer& answer)
{
    auto result = (bodies.*body)();
    if constexpr (std::is_same_v<decltype(result), CommandResult> || std::is_same_v<decltype(result), CommandText>)
        send(answer, std::move(result));
    else
        send(answer, CommandResult(json::Value(std::move(result))));
}

template <auto body>
bool has(const CommandBodies& bodies)
{
    return bool(bodies.*body);
}

template <auto body>
constexpr Command quick(std::string_view name, std::string_view state)
{
    return Command { name, state, Runs::WithinTheCall, {}, has<body>, run_quick_body<body>, nullptr };
}

template <auto body, class... Keys>
constexpr Command task(std::string_view name, std::string_view state, Keys... keys)
{
    using Parameters =
        typename TaskParameters<std::remove_cvref_t<decltype(std::declval<CommandBodies>().*body)>>::type;
    static_assert(std::tuple_size_v<Parameters> == sizeof...(Keys), "one key for each argument of the body");
    return Command { name, state, Runs::AsTask, { std::string_view(keys)... }, has<body>, nullptr,
        run_task_body<body> };
}

// The commands: names are matched exactly, case-sensitively.
constexpr std::array commands {
    quick<&CommandBodies::list_connections>("list_connections", "core"),
    quick<&CommandBodies::default_port>("default_port", "core"),
    quick<&CommandBodies::update_state>("update_state", "updates"),
    task<&CommandBodies::add_database>("add_database", "core", "code", "port"),
    task<&CommandBodies::add_share>("add_share", "core", "code"),
    task<&CommandBodies::check_database>("check_database", "core", "id"),
    task<&CommandBodies::fix_sql>("fix_sql", "core", "id", "instance"),
    task<&CommandBodies::test_api>("test_api", "core", "id", "path", "key", "method"),
    task<&CommandBodies::remove_connection>("remove_connection", "core", "id"),
    task<&CommandBodies::reconnect>("reconnect", "core", "id"),
    task<&CommandBodies::check_updates>("check_updates", ""),
};

const Command* find_command(std::string_view name)
{
    const auto it = std::ranges::find(commands, name, &Command::name);
    return it == commands.end() ? nullptr : &*it;
}

std::optional<std::string> check_state(const Dispatcher& dispatcher, const Command& command)
{
    if (command.state.empty() || !dispatcher.has_state || dispatcher.has_state(command.state))
        return std::nullopt;
    return state_not_managed_text(command.state, command.name);
}

// A task command from its state to its answer: the state, then each argument in the table's
// order, then the body.
Task<void> run_task_command(
    std::shared_ptr<const Dispatcher> dispatcher, const Command& command, json::Value args, Answer answer)
{
    if (auto rejected = check_state(*dispatcher, command)) {
        send(answer, CommandResult(Rejection(std::move(*rejected))));
        co_return;
    }
    send(answer, co_await command.run_task(dispatcher->bodies, command, args));
}

void run_quick_command(const Dispatcher& dispatcher, const Command& command, const Answer& answer)
{
    if (auto rejected = check_state(dispatcher, command))
        return send(answer, CommandResult(Rejection(std::move(*rejected))));
    command.run_quick(dispatcher.bodies, answer);
}

} // namespace

bool dispatch(std::shared_ptr<const Dispatcher> dispatcher, std::string_view name, json::Value args, Answer answer)
{
    // A table without a body for a name does not take that name (the shell then rejects it as
    // unknown) rather than fail inside a task.
    const Command* command = find_command(name);
    if (!command || !command->has_body(dispatcher->bodies))
        return false;
    if (command->runs == Runs::WithinTheCall) {
        run_quick_command(*dispatcher, *command, answer);
        return true;
    }
    Executor workers = dispatcher->workers;
    spawn_detached(workers, run_task_command(std::move(dispatcher), *command, std::move(args), std::move(answer)));
    return true;
}

} // namespace kavel
