// The program with a control channel: the same run, setup, commands and page as the shipped
// program, plus the test programs' control channel on standard input and output (see
// tests/support/shell-control/control.hpp). Its inputs are the program's own: KAVEL_URL,
// KAVEL_CONNECT_FRPC, "--hidden" and the data folder.
//
//   kavel-program-probe [the program's arguments]
//
// Its update facility asks https://127.0.0.1:9/ (the discard port, closed here) instead of the
// manifest's endpoint.
//
// Notes it writes besides the answers: {"started":true,"pid":N} once setup has succeeded (the page
// is loaded right after), {"exit_event":true} once the exit event has stopped every tunnel.

#include <unistd.h>

#include "control.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv)
{
    using namespace kavel;
    shell::run(argc, argv,
        {
            // The tests run without the internet: the update facility asks a loopback port that
            // nothing listens on, so each check fails at once and the tests never reach the real
            // endpoint.
            .adjust_context = [](shell::Context& context) {
                context.manifest.updater["endpoints"] = json::Value::array({ "https://127.0.0.1:9/latest.json" });
            },
            .setup = [](shell::App& app) -> Result<void> {
                test::start_control(app);
                test::write_control_line({ { "started", true }, { "pid", static_cast<int>(getpid()) } });
                return {};
            },
            .on_run_event = [](shell::App&, shell::RunEvent) { test::write_control_line({ { "exit_event", true } }); },
        });
}
