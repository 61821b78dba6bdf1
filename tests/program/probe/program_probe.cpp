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
// is loaded right after); on the exit event {"exit_event_begins":true,"at":T} before it stops
// every tunnel and {"exit_event":true,"at":T} once it has, T the monotonic clock in milliseconds.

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
            .before_run_event =
                [](shell::App&, shell::RunEvent event) {
                    if (event == shell::RunEvent::Exit)
                        test::write_control_line({ { "exit_event_begins", true }, { "at", test::monotonic_ms() } });
                },
            .on_run_event =
                [](shell::App&, shell::RunEvent event) {
                    if (event == shell::RunEvent::Exit)
                        test::write_control_line({ { "exit_event", true }, { "at", test::monotonic_ms() } });
                },
        });
}
