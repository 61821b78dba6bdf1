#pragma once
// The program on the window shell: `run` configures the shell, `setup` wires Core, the update
// status and facility, the background tasks and the tray, `invoke_handler` serves the page's
// commands, and the two stops (the tray's "quit" and the exit event) end every tunnel first.

#include <functional>

#include "shell/shell.hpp"
#include "support/error.hpp"
#include "updates/https_updater.hpp"

namespace kavel::shell {

// The 8 MiB stack of the thread that turns the manifest into the shell's context.
inline constexpr size_t context_thread_stack = 8 * 1024 * 1024;
inline constexpr int context_failed_status = 101;

// What a test build adds to the program; the shipped program adds nothing. `adjust_context` may
// change the manifest's settings (a test build points the updater elsewhere); `setup` runs after the
// program's own setup has succeeded; `before_run_event` before the program's own handler and
// `on_run_event` after it (so on the exit event, before and after every tunnel is stopped).
struct ProgramExtras {
    // Runs on the context before the shell is built from it.
    std::function<void(Context&)> adjust_context;
    // Runs on what the update facility is told of the program (a test build trusts a test root).
    std::function<void(UpdaterEnvironment&)> adjust_updater;
    std::function<Result<void>(App&)> setup;
    std::function<void(App&, RunEvent)> before_run_event;
    std::function<void(App&, RunEvent)> on_run_event;
};

// Builds the shell and runs its event loop on this thread; ends the process when the loop ends.
[[noreturn]] void run(int argc, char** argv, ProgramExtras extras = {});

} // namespace kavel::shell
