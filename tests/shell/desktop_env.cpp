/*
 * Starts and drives the programs the shell's tests need. Process wraps one program and its pipes
 * or socket, Desktop brings up the display, bus and window manager on first use, and Home supplies
 * an environment that points at them. Probe builds on these: a request goes out as one JSON line,
 * and lines are read back until one with an "ok" member arrives, the others being kept as notes.
 * Waiting is done against steady-clock deadlines, so interrupted or partial reads do not lengthen
 * a time-out.
 */
#include "desktop_env.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavel::test {

namespace fs = std::filesystem;

namespace {

// Forks and execs `argv`; `setup` runs in the child before exec. The child dies with us.
pid_t spawn(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::function<void()>& setup)
{
    // The arrays hold pointers into argv and env, which outlive the call. They are built before
    // fork() so that the child need not allocate for them, and each ends in a null pointer as exec
    // requires.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends this signal when the thread that forked ends, not just when the whole
        // process does. Helpers that must last should be started from a thread that lasts as long.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setup();
        // The program is looked up in the PATH of this process; envp only becomes the environment
        // of the new one.
        execvpe(args[0], args.data(), envp.data());
        // Reached only when exec failed. _exit skips the exit handlers and stream buffers copied
        // from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

std::vector<std::string> base_env()
{
    std::vector<std::string> env;
    // Only these two are passed on, so a developer's own DISPLAY, session bus or XDG folders
    // cannot leak into a test. A variable that is unset is left out.
    for (const char* name : { "PATH", "LANG" })
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// Reads one line from `fd` within the time-out.
std::optional<std::string> read_line(int fd, Millis timeout)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p { fd, POLLIN, 0 };
        // Both a time-out and an interrupting signal come back here; the loop then works out the
        // remaining time anew.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char c;
        // One byte at a time, so nothing after the newline is taken from the pipe. End of file
        // before a newline gives nothing, which is how a helper that died early is noticed.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return out;
        out += c;
    }
}

} // namespace

Process::Process(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& stderr_file)
{
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started later. If another child held a copy
    // of the write end, closing the input here would not give this child its end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int err = -1;
    if (!stderr_file.empty()) {
        err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0)
            throw std::runtime_error("cannot open " + stderr_file.string());
    }
    m_pid = spawn(argv, env, [&] {
        // dup2 gives the child copies without the close-on-exec flag, so the standard streams
        // survive exec while the original pipe ends vanish.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
    });
    if (err >= 0)
        close(err);
    // The parent must give up the child's ends. With out[1] still open here, reading would never
    // meet end of file after the child exits.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
}

// The socket serves both directions. Duplicating it gives m_in and m_out a descriptor each, so
// they can be closed separately; closing m_in alone leaves reading possible.
Process::Process(pid_t pid, int fd)
    : m_pid(pid)
    , m_child(false)
    , m_in(fd)
    , m_out(dup(fd))
{
}

// running() collects the status if the process has already ended, so the kill goes only to one
// still there. The wait afterwards reaps a killed child so that no zombie stays behind.
Process::~Process()
{
    if (running()) {
        kill(m_pid, SIGKILL);
        wait_exit(10s);
    }
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
}

std::optional<std::string> Process::line(Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is looked at, so a line already received is
        // returned even with a zero time-out. With "a\nb" buffered, the caller gets "a" and "b"
        // waits for the rest of its line.
        if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
            std::string out = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return out;
        }
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p { m_out, POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

void Process::write_line(const std::string& line)
{
    const std::string text = line + "\n";
    // Writing to a program that has ended would otherwise kill the whole test binary with SIGPIPE.
    // The setting is process-wide; a failed write is ignored here, and callers notice it by the
    // missing answer.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(m_in, text.data(), text.size());
}

void Process::close_input()
{
    if (m_in >= 0)
        close(m_in);
    // Marks the descriptor as gone, so the destructor does not close a number that may by then
    // belong to something else.
    m_in = -1;
}

std::optional<int> Process::wait_exit(Millis timeout)
{
    // A child can be reaped only once, so the first status found is kept and returned to later
    // callers.
    if (m_status)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The body runs before the deadline is tested, so a zero time-out still makes one check;
    // running() depends on that. The continue below also goes through the deadline test.
    do {
        if (!m_child) {
            // Gone, or a zombie that its parent has not reaped yet.
            std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The program name stands in parentheses and may itself contain ")", so the last one
            // is the end of the name. In "12 (a) b) Z 1" the state letter Z is two characters
            // after it.
            const size_t paren = stat.rfind(')');
            if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')) {
                m_status = -1;
                return m_status;
            }
            std::this_thread::sleep_for(20ms);
            continue;
        }
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Not a pure query: it may reap the child and store its status. The m_pid test covers a failed
// fork, whose -1 would make kill() address every process it may signal.
bool Process::running() { return m_pid > 0 && !wait_exit(0ms); }

// The static is built on the first call, by one thread while others wait. If the constructor
// throws, the next call tries again.
Desktop& Desktop::get()
{
    static Desktop desktop;
    return desktop;
}

// The order matters: openbox needs the display, so Xvfb must have reported its number first. Xvfb
// and the bus daemon write to descriptor 3 once they are up, which serves as the ready signal too.
Desktop::Desktop()
{
    // Xvfb picks a free display and tells it on a pipe, so parallel test binaries never collide.
    int display_pipe[2];
    if (pipe2(display_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    spawn(
        { "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset" }, base_env(), [&] {
            dup2(display_pipe[1], 3);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        });
    // Without this the pipe would keep a writer, and an Xvfb that failed at once would be noticed
    // only after the full 30 s.
    close(display_pipe[1]);
    auto number = read_line(display_pipe[0], 30s);
    close(display_pipe[0]);
    if (!number)
        throw std::runtime_error("Xvfb did not start");
    // Xvfb reports just the number: "7" becomes ":7".
    m_display = ":" + *number;

    int bus_pipe[2];
    if (pipe2(bus_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    spawn({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3" }, base_env(), [&] {
        dup2(bus_pipe[1], 3);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
    });
    close(bus_pipe[1]);
    auto address = read_line(bus_pipe[0], 30s);
    close(bus_pipe[0]);
    if (!address)
        throw std::runtime_error("dbus-daemon did not start");
    m_bus = *address;

    auto env = base_env();
    env.push_back("DISPLAY=" + m_display);
    spawn({ "openbox", "--sm-disable" }, env, [] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    });
    // Being started is not enough: openbox is ready once it has announced itself on the root
    // window. The text is checked because xprop also prints a line when the property is missing,
    // but without "window id".
    const bool wm = eventually([&] {
        return run_capture({ "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" }, env).find("window id")
            != std::string::npos;
    });
    if (!wm)
        throw std::runtime_error("openbox did not start");
}

Home::Home()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kavel-shell-home-XXXXXX";
    m_path = mkdtemp(pattern);
    for (const char* sub : { "config", "data", "cache", "runtime" })
        fs::create_directories(m_path / sub);
    // The XDG rules require the runtime folder to be open to its owner only.
    chmod((m_path / "runtime").c_str(), 0700);
}

Home::~Home()
{
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do. Files
    // that cannot be removed are left behind.
    fs::remove_all(m_path, ec);
}

std::vector<std::string> Home::env() const
{
    auto env = base_env();
    // The first call starts the desktop, so merely asking for a home's environment can take a
    // while or throw.
    const Desktop& desktop = Desktop::get();
    env.push_back("DISPLAY=" + desktop.display());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus());
    // Keeps GTK on the private X display even where a Wayland session is running.
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("MESA_SHADER_CACHE_DISABLE=true");
    env.push_back("HOME=" + m_path.string());
    env.push_back("XDG_CONFIG_HOME=" + (m_path / "config").string());
    env.push_back("XDG_DATA_HOME=" + (m_path / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (m_path / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (m_path / "runtime").string());
    return env;
}

fs::path Home::autostart_file() const { return m_path / "config" / "autostart" / "com.tovrin.kavel.link.desktop"; }

namespace {

std::vector<std::string> probe_argv(std::vector<std::string> args)
{
    std::vector<std::string> argv { KAVEL_PROBE };
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> probe_env(const Home& home, const ProbeOptions& options)
{
    auto env = home.env();
    for (const std::string& entry : options.env) {
        const size_t equals = entry.find('=');
        // The "=" is part of the prefix, so "HOME" removes "HOME=/x" but not "HOMEPAGE=/x". For
        // "A=1" the old A entry goes and the new one is added; for a bare "A" it only goes.
        const std::string name = equals == std::string::npos ? entry + "=" : entry.substr(0, equals + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        if (equals != std::string::npos)
            env.push_back(entry);
    }
    return env;
}

} // namespace

Probe::Probe(const Home& home, std::vector<std::string> args, const ProbeOptions& options)
    : m_process(probe_argv(std::move(args)), probe_env(home, options), options.stderr_file)
{
}

// A failure is recorded without stopping the test, and the caller gets a JSON null to go on with.
json::Value Probe::call(const json::Value& request, Millis timeout)
{
    std::string error;
    auto value = exchange(request, timeout, error);
    if (!value) {
        ADD_FAILURE() << *json::write_compact(request) << ": " << error;
        return nullptr;
    }
    return *value;
}

std::optional<json::Value> Probe::try_call(const json::Value& request, Millis timeout)
{
    std::string error;
    return exchange(request, timeout, error);
}

// Answers are not matched to requests by any id: the next line with an "ok" member is taken as the
// answer. Requests on one probe must therefore go one at a time.
std::optional<json::Value> Probe::exchange(const json::Value& request, Millis timeout, std::string& error)
{
    auto text = json::write_compact(request);
    m_process.write_line(*text);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto line = m_process.line(left);
        if (!line) {
            error = "no answer";
            return std::nullopt;
        }
        auto value = json::parse_strict(*line);
        if (!value || !value->is_object())
            continue; // not ours (a library may write to standard output)
        if (!value->contains("ok")) {
            // Kept for note(), which would otherwise miss an event that arrived while an answer
            // was awaited.
            m_notes.push_back(*value);
            continue;
        }
        if (!(*value)["ok"].get<bool>()) {
            error = (*value)["error"].dump();
            return std::nullopt;
        }
        return (*value)["value"];
    }
}

std::optional<json::Value> Probe::note(const std::string& key, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // seen lives across the rounds, so each note is examined once per call: with three old notes
    // that lack the key, only the fourth is looked at after the next read. Notes are not removed,
    // so the same key gives the same first note again.
    for (size_t seen = 0;;) {
        for (; seen < m_notes.size(); ++seen)
            if (m_notes[seen].contains(key))
                return m_notes[seen];
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto line = m_process.line(left);
        if (!line)
            return std::nullopt;
        auto value = json::parse_strict(*line);
        if (value && value->is_object() && !value->contains("ok"))
            m_notes.push_back(std::move(*value));
    }
}

void Probe::wait_loaded()
{
    const bool loaded = eventually(
        [&] {
            // try_call is used since a request may well fail while the page is still loading, and
            // that must not fail the test.
            auto ready = try_call({ { "op", "eval" },
                { "js", "return document.readyState === 'complete' && typeof window.__KAVEL__ === 'object'" } });
            return ready && *ready == true;
        },
        60s);
    // ASSERT only leaves this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // as well.
    ASSERT_TRUE(loaded) << "the page did not load";
}

ControlSocket::ControlSocket(fs::path path)
    : m_path(std::move(path))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string text = m_path.string();
    // sun_path holds 108 bytes on Linux and the copy below includes the final null, so 107
    // characters is the longest path that fits.
    if (text.size() >= sizeof address.sun_path)
        throw std::runtime_error("control socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 4) != 0)
        throw std::runtime_error("cannot listen on " + text);
}

ControlSocket::~ControlSocket()
{
    if (m_fd >= 0)
        close(m_fd);
    // Closing a Unix socket leaves its file in place, and a later bind to the same path would
    // fail.
    unlink(m_path.c_str());
}

std::unique_ptr<Probe> ControlSocket::accept(Millis timeout)
{
    pollfd p { m_fd, POLLIN, 0 };
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return nullptr;
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // This process did not start the peer, so the kernel is asked who connected. The pid lets
    // Process watch and end it.
    ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<Probe>(peer.pid, fd);
}

bool eventually(const std::function<bool()>& ready, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the clock, so the condition is tried at least once. A slow check is not
        // interrupted and can overrun the time-out.
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    Process process(argv, env);
    // Gives a program that reads its standard input an immediate end of file instead of a wait.
    process.close_input();
    std::string out;
    // The 20 s apply to each line, not to the whole run.
    while (auto line = process.line(20s))
        out += *line + "\n";
    process.wait_exit(20s);
    return out;
}

} // namespace kavel::test
