// The program with a control channel: the same run, setup, commands and page as the shipped
// program, plus the test programs' control channel on standard input and output (see
// tests/support/shell-control/control.hpp). Its inputs are the program's own: KAVEL_URL,
// KAVEL_CONNECT_FRPC, "--hidden" and the data folder.
//
//   kavel-program-probe [the program's arguments]
//
// Its update facility asks https://127.0.0.1:9/ (the discard port, closed here) instead of the
// manifest's endpoint, unless the test names its own update server:
//   KAVEL_TEST_UPDATE_ENDPOINT  the update manifest's URL
//   KAVEL_TEST_UPDATE_PUBKEY    the minisign public key (base64 of the key file) it trusts
//   KAVEL_TEST_UPDATE_ROOT      a PEM file of a root trusted beside the built-in ones
// KAVEL_TEST_CONTROL_SOCKET names a Unix socket the test listens on: the probe then takes its
// control channel from a connection to it instead of standard input and output (an installer
// starts it with neither), and appends its standard error to KAVEL_TEST_CONTROL_SOCKET.<version>.err.
// kavel-program-probe-next is the same program with the version KAVEL_PROBE_VERSION, the release a
// test updates to.
//
// Notes it writes besides the answers: {"started":true,"pid":N,"version":V} once setup has
// succeeded (the page is loaded right after); on the exit event {"exit_event_begins":true,"at":T}
// before it stops every tunnel and {"exit_event":true,"at":T} once it has, T the monotonic clock in
// milliseconds.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "control.hpp"
#include "shell/program.hpp"

namespace {

std::string env_or(const char* name, std::string fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Connects standard input and output to the test's control socket, and standard error to a file.
void take_control_socket(const std::string& path, const std::string& version)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    const int err = ::open((path + "." + version + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) {
        ::dup2(err, STDERR_FILENO);
        ::close(err);
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kavel;
    static std::string version;
    shell::run(argc, argv,
        {
            // The tests run without the internet: unless a test serves updates itself, the update
            // facility asks a loopback port that nothing listens on, so each check fails at once
            // and the tests never reach the real endpoint.
            .adjust_context =
                [](shell::Context& context) {
#ifdef KAVEL_PROBE_VERSION
                    context.manifest.version = KAVEL_PROBE_VERSION;
#endif
                    version = context.manifest.version;
                    context.manifest.updater["endpoints"] = json::Value::array(
                        { env_or("KAVEL_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/latest.json") });
                    if (const char* key = std::getenv("KAVEL_TEST_UPDATE_PUBKEY"); key && *key)
                        context.manifest.updater["pubkey"] = key;
                    if (const char* socket = std::getenv("KAVEL_TEST_CONTROL_SOCKET"); socket && *socket)
                        take_control_socket(socket, version);
                },
            .adjust_updater =
                [](UpdaterEnvironment& environment) {
                    if (const char* root = std::getenv("KAVEL_TEST_UPDATE_ROOT"); root && *root) {
                        std::ifstream in(root);
                        environment.extra_root_pem.assign(
                            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                    }
                },
            .setup = [](shell::App& app) -> Result<void> {
                test::start_control(app);
                test::write_control_line(
                    { { "started", true }, { "pid", static_cast<int>(getpid()) }, { "version", version } });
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
