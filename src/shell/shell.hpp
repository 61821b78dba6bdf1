#pragma once
// The window shell: built from the program's configuration and the context, it holds the window
// "main" with the embedded page, the page-to-native channel, events, the state registry and the
// start-at-sign-in and single-instance facilities, and runs the event loop on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"
#include "support/error.hpp"

namespace kavel::shell {

enum class RunEvent {
    Exit, // the event loop has ended (an exit request, or the session asking the program to end)
};

using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// The shell's configuration, filled in by the program before it builds the shell.
struct Builder {
    // Set: one instance per user; a later launch hands its arguments and working folder to this
    // handler (main thread) and ends with status 0 while the shell is being built.
    SecondInstanceHandler single_instance;
    // Set: the start-at-sign-in facility, whose entry starts the program with these arguments.
    std::optional<std::vector<std::string>> autostart_args;
    // Called once on the main thread after the window "main" exists and before the page is loaded,
    // so before any command can arrive. A failure ends the program.
    std::function<Result<void>(App&)> setup;
    std::vector<std::function<void(Window&, WindowEvent&)>> window_event_handlers;
    InvokeHandler invoke_handler;
};

class Shell {
public:
    // Initialises GTK, takes the single instance (a second launch hands over and the process ends
    // here with status 0) and prepares the windows. Fails when there is no display, for example.
    static Result<Shell> build(Builder builder, Context context, int argc, char** argv);

    // Creates the window "main", calls setup, loads the page and runs the event loop on this
    // thread until an exit request; then delivers RunEvent::Exit and answers the exit status.
    // A failed setup writes "Failed to setup app: error encountered during setup hook: {0}" to
    // standard error and answers 1.
    int run(std::function<void(App&, RunEvent)> on_run_event = {});

    App handle() const;

private:
    std::shared_ptr<ShellState> m_state;
};

} // namespace kavel::shell
