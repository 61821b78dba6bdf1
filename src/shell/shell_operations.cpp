/*
 * Serves the page's "plugin:" commands on the state that the shell and the calling window hold. A
 * command passes the permission check first and is then matched by its exact name to a handler.
 * The handlers read their arguments from the JSON, act, and settle the responder once on whichever
 * path they take. Listening only records an id and event name in the window's listener table;
 * unlistening removes that record again.
 */
#include "shell/shell_operations.hpp"

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "shell/shell_state.hpp"

namespace kavel::shell {

namespace {

// Accepts one or more letters, digits, '-', '/', ':' and '_': "sync/state:1" passes, while "sync
// state" and the empty name do not.
bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

// A missing key and a value of the wrong type give different messages, both naming the command, so
// the handlers pass the error text on as it is.
Result<std::string> string_arg(const json::Value& args, std::string_view key, std::string_view command)
{
    const auto it = args.find(key);
    if (it == args.end())
        return fail(fmt::format("command {} missing required key {}", command, key));
    auto value = json::read_as<std::string>(*it, key);
    if (!value)
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error().text()));
    return value;
}

void event_listen(ShellState& shell, Window::Impl& window, const json::Value& args, const Responder& responder)
{
    auto event = string_arg(args, "event", "listen");
    if (!event)
        return responder.reject(event.error().text());
    if (!valid_event_name(*event))
        return responder.reject(fmt::format(
            "invalid args `event` for command `listen`: event names hold only letters, digits, -, /, : and _"));
    // The counter belongs to the shell and starts at 1, so an id is not reused while the shell
    // lives, even after its listener is removed.
    const uint64_t id = shell.next_listener++;
    window.listeners.emplace(id, *event);
    responder.resolve(id);
}

void event_unlisten(Window::Impl& window, const json::Value& args, const Responder& responder)
{
    auto event = string_arg(args, "event", "unlisten");
    if (!event)
        return responder.reject(event.error().text());
    const auto it = args.find("id");
    if (it == args.end())
        return responder.reject("command unlisten missing required key id");
    auto id = json::read_as<uint64_t>(*it, "id");
    if (!id)
        return responder.reject(fmt::format("invalid args `id` for command `unlisten`: {}", id.error().text()));
    // The id must belong to the named event. With id 3 recorded for "a", unlistening "b" with id 3
    // removes nothing. An unknown or already removed id is still answered with success, so a
    // repeated call does no harm.
    if (auto found = window.listeners.find(*id); found != window.listeners.end() && found->second == *event)
        window.listeners.erase(found);
    responder.resolve(nullptr);
}

void autostart_operation(const AutostartEntry& entry, std::string_view command, const Responder& responder)
{
    if (command == "plugin:autostart|enable") {
        auto r = enable_autostart(entry);
        return r ? responder.resolve(nullptr) : responder.reject(r.error().text());
    }
    if (command == "plugin:autostart|disable") {
        auto r = disable_autostart(entry);
        return r ? responder.resolve(nullptr) : responder.reject(r.error().text());
    }
    // Whatever is neither enable nor disable is treated as the is_enabled query; the caller lets
    // only these three names through.
    auto r = autostart_enabled(entry);
    return r ? responder.resolve(*r) : responder.reject(r.error().text());
}

} // namespace

void run_shell_operation(ShellState& shell, Window::Impl& window, std::string_view command, const json::Value& args,
    const Responder& responder)
{
    // Comes before the name is matched, so a name without a grant is refused as such, even if no
    // such command exists.
    if (!shell.context.permissions.allows(window.label, true, command))
        return responder.reject(Permissions::refusal(window.label, command));
    if (command == "plugin:event|listen")
        return event_listen(shell, window, args, responder);
    if (command == "plugin:event|unlisten")
        return event_unlisten(window, args, responder);
    // Without a configured autostart entry these names fall through to "not found", and the entry
    // is not dereferenced.
    if (shell.autostart
        && (command == "plugin:autostart|enable" || command == "plugin:autostart|disable"
            || command == "plugin:autostart|is_enabled"))
        return autostart_operation(*shell.autostart, command, responder);
    return responder.reject(fmt::format("Command {} not found", command));
}

} // namespace kavel::shell
