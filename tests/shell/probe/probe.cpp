// A test program on the shell: the program's window, tray, single instance and start at sign-in,
// plus a few test commands for the page, and a control channel on standard input and output (one
// JSON request a line in, one JSON answer a line out) through which the tests look at the window
// and drive the web view.
//
//   kavel-shell-probe [--page=program] [any other arguments, "--hidden" among them]

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "control.hpp"
#include "shell/desktop.hpp"
#include "shell/shell.hpp"

namespace kavel::test {
const shell::AssetTable& probe_page();
}

namespace {

using namespace kavel;
using namespace kavel::shell;

// The page's test commands.
bool test_commands(App app, Invocation& call)
{
    if (call.command == "echo") {
        call.responder.resolve(call.args);
        return true;
    }
    if (call.command == "fail") {
        call.responder.reject(call.args.value("text", "It failed."));
        return true;
    }
    if (call.command == "later") {
        std::thread([responder = call.responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            responder.resolve({ { "late", true } });
        }).detach();
        return true;
    }
    if (call.command == "emit_from_thread") {
        std::thread([app, responder = call.responder, event = call.args.value("event", ""),
                        payload = call.args.value("payload", json::Value())] {
            app.emit(event, payload);
            responder.resolve(nullptr);
        }).detach();
        return true;
    }
    if (call.command == "drop")
        return true; // taken, never answered: the shell must still settle the call
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bool program_page = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--page=program") == 0)
            program_page = true;
    auto context = build_context(program_page ? embedded_page() : kavel::test::probe_page());
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().text().c_str());
        return 101;
    }
    Builder builder;
    const QuitHandler quit = [](App app) { app.exit(0); };
    register_instance_plugins(builder, quit);
    auto host = std::make_shared<TrayHostPresence>();
    builder.window_event_handlers.push_back(
        [host](Window& window, WindowEvent& event) { on_window_event(window, event, *host); });
    builder.setup = [host, quit](App& app) -> Result<void> {
        kavel::test::start_control(app);
        return setup_tray(app, quit, host);
    };
    std::optional<App> handle;
    builder.invoke_handler = [&handle](Invocation& call) { return test_commands(*handle, call); };
    auto shell = Shell::build(std::move(builder), std::move(*context), argc, argv);
    if (!shell) {
        std::fprintf(stderr, "error while building Tovrin Kavel Connect: %s\n", shell.error().text().c_str());
        return 1;
    }
    handle = shell->handle();
    kavel::test::write_control_line({ { "started", true }, { "pid", static_cast<int>(getpid()) } });
    return shell->run([](App&, RunEvent) { kavel::test::write_control_line({ { "exit_event", true } }); });
}
