#include "shell/program.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/program.hpp"
#include "app/startup.hpp"
#include "commands/dispatcher.hpp"
#include "core/core.hpp"
#include "platform/platform.hpp"
#include "platform/self_update.hpp"
#include "platform/thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/desktop.hpp"
#include "support/notifier.hpp"
#include "updates/https_updater.hpp"
#include "updates/update_state.hpp"
#include "updates/updates.hpp"

namespace kavel::shell {

namespace {

// What the shell's handlers share. It lives until the process ends: the process is ended without
// unwinding, so that no worker blocked in a probe or a relay call holds up the exit.
struct Program {
    ProgramExtras extras;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<const Dispatcher> dispatcher;
    std::shared_ptr<TrayHostPresence> tray_host = std::make_shared<TrayHostPresence>();
};

std::shared_ptr<const Core> registered_core(const App& app) { return app.state<Core>(); }

// The tray's "quit" and a later launch's "--quit": every tunnel is stopped in a task, so that the
// main thread never waits, and then the program ends. Called on the main thread once the runtime
// exists (the event loop runs).
QuitHandler quit_handler(const std::shared_ptr<Program>& program)
{
    return [weak = std::weak_ptr<Program>(program)](App app) {
        auto program = weak.lock();
        if (!program || !program->runtime)
            return;
        spawn_detached(
            program->runtime->executor(), quit_app(registered_core(app), [app](int status) { app.exit(status); }));
    };
}

// Tells the page that the connections changed. "connections-changed" is a fixed, valid event name,
// and emitting never fails towards the caller.
Notifier connections_changed_notifier(const App& app)
{
    return Notifier([app] { app.emit(connections_changed_event, nullptr); });
}

// The update routine's view of the application, taken at the moment a run starts.
UpdateDeps update_deps(const App& app, Executor blocking)
{
    UpdateDeps deps;
    deps.state = app.state<SharedUpdateState>();
    deps.notify = connections_changed_notifier(app);
    deps.facility = app.state<UpdateFacility>();
    deps.find_core = core_hooks([app] { return registered_core(app); });
    deps.blocking = std::move(blocking);
    return deps;
}

std::shared_ptr<const Dispatcher> make_dispatcher(const App& app, Runtime& runtime)
{
    CommandState state;
    state.core = [app] { return registered_core(app); };
    state.updates = [app] { return app.state<SharedUpdateState>(); };
    state.update_deps = [app, blocking = runtime.blocking_executor()] { return update_deps(app, blocking); };
    auto dispatcher = std::make_shared<Dispatcher>();
    dispatcher->workers = runtime.executor();
    dispatcher->has_state = [app](std::string_view name) {
        if (name == "core")
            return app.state<Core>() != nullptr;
        if (name == "updates")
            return app.state<SharedUpdateState>() != nullptr;
        return false;
    };
    dispatcher->bodies = command_bodies(std::move(state));
    return dispatcher;
}

// Every command the shell does not serve itself. The answer goes back through the invocation's
// responder, from whichever thread the body ends on.
bool invoke_handler(const Program& program, Invocation& call)
{
    Answer answer {
        [responder = call.responder](json::Value value) { responder.resolve(std::move(value)); },
        [responder = call.responder](std::string text) { responder.reject(std::move(text)); },
        [responder = call.responder](std::string text) { responder.resolve_text(std::move(text)); },
    };
    return dispatch(program.dispatcher, call.command, std::move(call.args), std::move(answer));
}

Result<void> setup(App& app, Program& program, const QuitHandler& quit)
{
    Runtime& runtime = *program.runtime;

    // 1. The one Notifier.
    Notifier notifier = connections_changed_notifier(app);

    // 2. The data folder.
    auto data_dir = platform::data_folder(app.manifest().identifier);
    if (!data_dir)
        return fail(std::move(data_dir.error()));

    // 3. frpc.
    std::filesystem::path frpc = frpc_path();

    // 4. Core, which creates the data folder.
    auto core = Core::create(*data_dir, std::move(frpc), notifier, runtime);
    if (!core)
        return fail(std::move(core.error()));

    // 5. The start-up task runs detached on its own copy.
    spawn_detached(runtime.executor(), start_connections(*core));

    // 6 and 7. Core and a fresh update status, before the page can send its first command.
    app.manage(std::make_shared<Core>(std::move(*core)));
    app.manage(std::make_shared<SharedUpdateState>(app.manifest().version));

    // 8. The update facility with the manifest's settings.
    auto settings = read_updater_settings(app.manifest().updater);
    if (!settings)
        return fail(std::move(settings.error()));
    UpdaterEnvironment environment { .current_version = app.manifest().version };
    if (program.extras.adjust_updater)
        program.extras.adjust_updater(environment);
    app.manage(make_update_facility(std::move(*settings), std::move(environment)));

    // 9. The update loop, detached.
    spawn_detached(runtime.executor(), run_update_loop(update_deps(app, runtime.blocking_executor()), Timings {}));

    // 10. The tray.
    auto tray = setup_tray(app, quit, program.tray_host);
    if (!tray)
        return tray;

    if (program.extras.setup)
        return program.extras.setup(app);
    return {};
}

// Only the exit event matters: every tunnel is stopped before the process ends.
void on_run_event(App& app, RunEvent event, const Program& program)
{
    if (program.extras.before_run_event)
        program.extras.before_run_event(app, event);
    if (event == RunEvent::Exit) {
        if (auto core = registered_core(app))
            stop_all_blocking(*core);
    }
    if (program.extras.on_run_event)
        program.extras.on_run_event(app, event);
}

} // namespace

void run(int argc, char** argv, ProgramExtras extras)
{
    auto program = std::make_shared<Program>();
    program->extras = std::move(extras);

    Builder builder;
    const QuitHandler quit = quit_handler(program);
    register_instance_plugins(builder, quit);
    builder.setup = [program, quit](App& app) { return setup(app, *program, quit); };
    builder.window_event_handlers.push_back(
        [host = program->tray_host](Window& window, WindowEvent& event) { on_window_event(window, event, *host); });
    builder.invoke_handler = [program](Invocation& call) { return invoke_handler(*program, call); };

    // The manifest becomes the context on a thread with a large stack of its own.
    std::optional<Result<Context>> context;
    auto thread = platform::run_on_thread(context_thread_stack, [&context] { context = build_context(); });
    if (!thread) {
        write_error_line(fmt::format("failed to start the thread that reads the manifest: {}", thread.error().text()));
        platform::end_process(context_failed_status);
    }
    if (!*context) {
        write_error_line((*context).error().text());
        platform::end_process(context_failed_status);
    }

    if (program->extras.adjust_context)
        program->extras.adjust_context(**context);

    // A second launch hands over to the first and ends inside build, before anything else runs.
    auto shell = Shell::build(std::move(builder), std::move(**context), argc, argv);
    if (!shell) {
        write_error_line(fmt::format("error while building Tovrin Kavel Connect: {}", shell.error().text()));
        platform::end_process(1);
    }
    // "--quit" with no instance running: there is nothing to quit, and nothing is started.
    for (int i = 1; i < argc; ++i)
        if (argv[i] == quit_argument)
            platform::end_process(0);

    program->runtime = std::make_unique<Runtime>();
    program->dispatcher = make_dispatcher(shell->handle(), *program->runtime);
    const int status = shell->run([program](App& app, RunEvent event) { on_run_event(app, event, *program); });
    platform::end_process(status);
}

} // namespace kavel::shell
