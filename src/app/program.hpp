#pragma once
// The running program's wiring that needs no window: the start-up task, the two stops (the tray's
// "quit" and the shell's exit event), the update routine's view of Core, and the command bodies as
// the dispatcher calls them. The window shell's side (src/shell/program.cpp) supplies the state
// registry's lookups, the event and the exit.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "updates/update_state.hpp"
#include "updates/updates.hpp"

namespace kavel {

// The one event of the native side, sent to the page with a null payload.
inline constexpr std::string_view connections_changed_event = "connections-changed";

// The start-up task: Core::start_all. A failure writes "start connections: {0}" to standard error
// and nothing else; what was started before it stays started.
Task<void> start_connections(Core core);

// The tray's "quit": stops every tunnel and share link task when a Core is registered (null when
// none is), then asks for the exit with status 0.
Task<void> quit_app(std::shared_ptr<const Core> core, std::function<void(int status)> exit);

// The shell's exit event: runs Core::stop_all on the runtime and blocks the calling thread until it
// has finished.
void stop_all_blocking(const Core& core);

// Stop and start-again of the registered Core for the update routine, looked up when needed.
std::function<std::optional<CoreHooks>()> core_hooks(std::function<std::shared_ptr<const Core>()> find_core);

// Where the command bodies find what they work on. Each lookup runs at the call; the dispatcher has
// already refused a command whose state is not registered, so the lookups find it.
struct CommandState {
    std::function<std::shared_ptr<const Core>()> core;
    std::function<std::shared_ptr<SharedUpdateState>()> updates;
    std::function<UpdateDeps()> update_deps; // for check_updates
};

// The bodies of the page's commands on the registered state.
CommandBodies command_bodies(CommandState state);

} // namespace kavel
