#pragma once
// Switching one SQL Server instance to a fixed TCP port: TCP/IP on, the port for all addresses,
// no dynamic port, the service restarted. This needs administrator rights, so a PowerShell script
// runs elevated; the user confirms the system's prompt, and the call waits as long as that takes.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

inline constexpr std::string_view kTurnOnRemoteSqlServer
    = "Turn on remote database access for SQL Server in Tovrin Kavel first.";
inline constexpr std::string_view kInstanceNameRefused = "That instance name cannot be set up from here.";
inline constexpr std::string_view kSqlServerNotChanged
    = "SQL Server was not changed: the admin prompt was declined, or the change failed.";
// "Could not start PowerShell: {0}" with the system's description.
std::string could_not_start_powershell(std::string_view system_text);

// Only ASCII letters, digits, "$" and "_" (the empty name too): nothing that could end one of the
// script's quoted texts or the wrapper's, so the name can only ever be a name.
bool is_settable_instance_name(std::string_view name);

// The seven lines, each ended by a line feed. `instance` must be a settable name.
std::string tcp_setup_script(std::string_view instance, uint16_t port);

// UTF-16 little-endian code units in standard padded Base64: PowerShell's -EncodedCommand form.
std::string encode_powershell_command(std::string_view script);

// The one-line command that runs the encoded script in a second, elevated and hidden PowerShell
// and exits with its exit code, or with 1223 when the elevated start fails.
std::string elevation_wrapper(std::string_view encoded_script);

// Checks the name, then runs "powershell -NoProfile -Command <wrapper>" and waits for its end with
// no time limit. Blocking (run it on the blocking pool). The error's text is the user's message.
Result<void> set_sql_tcp_port(std::string_view instance, uint16_t port);

// The command fix_sql: sets the instance up on the share's database port (taken from its last
// report, never from the page), waits (5 s) and restarts the share link task so that its checks
// run again at once. Answers null, or the text of what stopped it.
Task<Result<json::Value>> fix_sql(Core core, std::string id, std::string instance);

} // namespace kavel
