#pragma once
// The shell's own operations, the "plugin:…" names of the channel: event listen and unlisten, and
// start at sign-in enable, disable and is-enabled. Each is checked against the calling window's
// grants first. Main thread.

#include <string_view>

#include "shell/channel.hpp"
#include "shell/window.hpp"
#include "support/json.hpp"

namespace kavel::shell {

inline constexpr std::string_view shell_operation_prefix = "plugin:";

// Answers one shell operation through the responder: its result, the grants' refusal, or
// "Command {0} not found" for a name the shell does not serve.
void run_shell_operation(ShellState& shell, Window::Impl& window, std::string_view command, const json::Value& args,
    const Responder& responder);

} // namespace kavel::shell
