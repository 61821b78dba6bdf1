#pragma once
// The page's eleven commands: one table (dispatcher.cpp) gives each its name, the state it takes,
// whether it runs within the call or as a task, the arguments it reads and its body; dispatch and
// the answers follow from it. The three quick commands run within the call; the eight others run
// as tasks on the worker pool, which read their arguments first, so a rejected argument ends the
// task before the body runs. The window shell is reached only through Answer,
// so the whole table is driven without a window in the tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

// The answer channel of one invocation. The dispatcher calls one of the two, once; it may do so
// from any thread.
struct Answer {
    std::function<void(json::Value)> resolve;
    std::function<void(std::string)> reject;
    // A success already written as JSON text (the connection list); when not set, the text is
    // read back and given to `resolve`.
    std::function<void(std::string)> resolve_text = {};
};

// What a body gives: its success value as JSON, or the failure text the page shows.
using CommandResult = std::expected<json::Value, std::string>;
// The same with the success value as its compact JSON text.
using CommandText = std::expected<std::string, std::string>;

// The failure-to-text rule: an error answers with its outermost text (its last context, else its
// message), never the chain of causes.
CommandResult command_result(Result<json::Value> result);
CommandResult command_result(Result<void> result); // success answers null

// The bodies, each given its arguments already read and checked. The quick ones run on the
// caller's thread; the others are awaited on a worker.
struct CommandBodies {
    std::function<CommandText()> list_connections;
    std::function<uint16_t()> default_port;
    std::function<json::Value()> update_state;
    std::function<Task<CommandResult>(std::string code, uint16_t port)> add_database;
    std::function<Task<CommandResult>(std::string code)> add_share;
    std::function<Task<CommandResult>(std::string id)> check_database;
    std::function<Task<CommandResult>(std::string id, std::string instance)> fix_sql;
    std::function<Task<CommandResult>(std::string id, std::string path, std::string key, std::string method)> test_api;
    std::function<Task<CommandResult>(std::string id)> remove_connection;
    std::function<Task<CommandResult>(std::string id)> reconnect;
    std::function<Task<CommandResult>()> check_updates;
};

// The state arguments: "core" and "updates". Asked before a command reads its arguments; true when
// a value of that name is registered. Empty: everything is.
using StateCheck = std::function<bool(std::string_view state)>;

struct Dispatcher {
    Executor workers;
    StateCheck has_state;
    CommandBodies bodies;
};

// The rejections of a command's state and arguments.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description);
std::string state_not_managed_text(std::string_view state, std::string_view command);

// Takes one invocation. True: the name is one of the eleven and `answer` is (or will be) called.
// False: any other name, or a name the table has no body for; nothing ran and `answer` is dropped
// uncalled, for the shell to reject.
// `args` is the argument object the page sent. The dispatcher keeps no state between calls.
bool dispatch(std::shared_ptr<const Dispatcher> dispatcher, std::string_view command, json::Value args, Answer answer);

} // namespace kavel
