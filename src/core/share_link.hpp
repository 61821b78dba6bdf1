#pragma once
// The share link task: one per share connection, started by Core::start. Each pass fetches the
// link configuration with the stored link secret, keeps the tunnel in step with it (rewriting
// frpc-{id}.toml and restarting frpc only when the version changes or the tunnel is down), probes
// the shared database, API and services on this PC, and stores the share report, notifying the page
// when it changed. Then it pauses (60 s) and starts again. It ends only when it is aborted.

#include <string>
#include <string_view>

#include "connections/connection.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "tunnels/classify.hpp"

namespace kavel {

// The cut-off texts for a 403 or 401 answer are the tunnel's own (link_disabled_message and
// not_the_server_message in tunnels/classify.hpp): frpc reports the same two conditions.
inline constexpr std::string_view empty_config_message
    = "Tovrin Kavel sent an empty config. Update Tovrin Kavel Connect.";

// "{0} It keeps trying."
std::string keeps_trying_message(std::string_view failure);
// "Could not save the config: {0}"
std::string config_not_saved_message(std::string_view failure);

// Returns at once for a client connection; otherwise runs pass after pass until aborted.
Task<void> run_share_link(Core core, Connection connection);
// The task Core::start spawns: run_share_link with its own copy of Core and the connection.
Task<void> share_link_task(Core core, Connection connection);

} // namespace kavel
