#pragma once
// A private desktop for the shell's tests: Xvfb on a display it picks itself, openbox (so that
// minimizing and focus behave as on a desktop) and a D-Bus session bus, started once per test
// binary and ended with it. Probes of the shell run in it with a home folder of their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/json.hpp"

namespace kavel::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A child process with its standard input and output on pipes; killed when dropped.
class Process {
public:
    // `stderr_file`: where its standard error goes (created or emptied); empty: ours.
    Process(std::vector<std::string> argv, const std::vector<std::string>& env,
        const std::filesystem::path& stderr_file = {});
    // A process the test did not start (so cannot reap), talked to over the socket `fd` (taken).
    Process(pid_t pid, int fd);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    // The next line of its standard output, or nothing on time-out or end of output.
    std::optional<std::string> line(Millis timeout);
    void write_line(const std::string& line);
    void close_input();
    // Its exit status once it has ended (within the time-out); a signal gives 128 + its number. For
    // a process the test did not start the status is unknown: -1 once it has gone.
    std::optional<int> wait_exit(Millis timeout);
    bool running();

private:
    pid_t m_pid = -1;
    bool m_child = true;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

class Desktop {
public:
    static Desktop& get();
    const std::string& display() const { return m_display; }
    const std::string& bus() const { return m_bus; }

private:
    Desktop();
    std::string m_display;
    std::string m_bus;
};

// A fresh home: HOME and the XDG folders (a private runtime folder among them) inside one
// temporary folder, removed afterwards.
class Home {
public:
    Home();
    ~Home();
    const std::filesystem::path& path() const { return m_path; }
    std::vector<std::string> env() const; // the desktop's variables too
    std::filesystem::path autostart_file() const;

private:
    std::filesystem::path m_path;
};

// What a probe is started with beyond its home: further environment variables ("NAME=value",
// later ones winning; a bare "NAME" takes the variable away) and a file for its standard error.
struct ProbeOptions {
    std::vector<std::string> env;
    std::filesystem::path stderr_file;
};

// The shell's test program (the test binary's KAVEL_PROBE), driven over its control channel.
class Probe {
public:
    explicit Probe(const Home& home, std::vector<std::string> args = {}, const ProbeOptions& options = {});
    // A probe that connected to a ControlSocket.
    Probe(pid_t pid, int fd)
        : m_process(pid, fd)
    {
    }
    Process& process() { return m_process; }

    // One control request; the answer's value. A failed request fails the test.
    json::Value call(const json::Value& request, Millis timeout = 60s);
    // The same, answering nothing when the request failed or got no answer.
    std::optional<json::Value> try_call(const json::Value& request, Millis timeout = 60s);
    json::Value state() { return call({ { "op", "state" } }); }
    // Runs an async function body in the page's own world and answers its result.
    json::Value eval(const std::string& body) { return call({ { "op", "eval" }, { "js", body } }); }
    // Waits until the page is loaded and the channel is there.
    void wait_loaded();

    // Lines other than answers that came by (for example the exit event).
    const std::vector<json::Value>& notes() const { return m_notes; }
    // The first note that has `key`, reading on past the last answer for it (also after the probe
    // has ended); nothing when none comes within the time-out.
    std::optional<json::Value> note(const std::string& key, Millis timeout = 30s);

private:
    std::optional<json::Value> exchange(const json::Value& request, Millis timeout, std::string& error);
    Process m_process;
    std::vector<json::Value> m_notes;
};

// Where the program's test build takes its control channel from when the test names it with
// KAVEL_TEST_CONTROL_SOCKET: for programs that something else starts (an installer, say).
class ControlSocket {
public:
    explicit ControlSocket(std::filesystem::path path);
    ~ControlSocket();
    const std::filesystem::path& path() const { return m_path; }
    // The next program that connects, or null when none does within the time-out.
    std::unique_ptr<Probe> accept(Millis timeout);

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// Polls `ready` every 100 ms until it holds or the time-out passes; answers whether it held.
bool eventually(const std::function<bool()>& ready, Millis timeout = 30s);

// Runs a program to its end and answers its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env);

} // namespace kavel::test
