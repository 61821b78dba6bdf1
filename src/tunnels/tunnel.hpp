#pragma once
// The tunnel task: runs frpc for one connection with its configuration, drains both output pipes
// line by line into frpc-{id}.log and the line classifier, and restarts frpc after a wait that grows
// while runs stay short. It ends only when its stop signal is set; frpc is then killed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "connections/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/timings.hpp"
#include "tunnels/supervisor.hpp"

namespace kavel {

// "frpc is missing from this installation ({path}). Reinstall Tovrin Kavel Connect."
std::string frpc_missing_message(std::string_view path);
// "Could not start frpc: {error}"
std::string frpc_start_failed_message(std::string_view error);
// "The tunnel stopped ({exit text}); restarting."
std::string tunnel_stopped_message(std::string_view exit_text);

// "exit code: 1"; with the high bit set, lower-case hexadecimal: "exit code: 0xc0000005".
std::string exit_code_text(uint32_t code);
// The exit text of a native exit status: the exit code as above, or on POSIX, where a process can
// also end by a signal, "killed by signal 9".
std::string exit_status_text(int status);

// The wait after a run of `run`: back to the first wait after a run longer than `long_run`
// (exactly `long_run` is still short), else doubled, never beyond `backoff_max`.
Millis next_backoff(Millis current, std::chrono::nanoseconds run, const Timings& timings);

struct FrpcStopped { };
struct FrpcExited { };
struct FrpcFailed {
    std::string text;
};
using FrpcOutcome = std::variant<FrpcStopped, FrpcExited, FrpcFailed>;

// One start of frpc, until it ends or the stop signal is set.
Task<FrpcOutcome> run_frpc_once(const Supervisor& supervisor, const Connection& connection, const StopReceiver& stop);

// The longest line of frpc's taken whole, far beyond any line frpc writes. Of a longer line only
// its first bytes are logged and classified, followed by `cut_line_mark`; the rest is passed over.
inline constexpr size_t frpc_line_limit = 64 << 10;
inline constexpr std::string_view cut_line_mark = " [line cut at 64 KiB]";

// Cleans one raw output line (line end already cut), appends it and "\n" to `log_text`, and passes
// the verdict of the line, if any, to the supervisor. Bytes that are not UTF-8 become U+FFFD. `cut`
// marks the head of a line that was longer than frpc_line_limit. True when the line says that a
// connection through the tunnel was refused at its far side, which frpc says again only when the
// next one is, and not at all once they go through.
bool handle_frpc_line(const Supervisor& supervisor, const Connection& connection, std::string_view line,
    std::string& log_text, bool cut = false);

// The task itself, started by Supervisor::start.
Task<void> run_tunnel(Supervisor supervisor, Connection connection, StopReceiver stop);

} // namespace kavel
