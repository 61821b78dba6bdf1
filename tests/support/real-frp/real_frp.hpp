#pragma once
// The pieces of the real-tunnel tests: the real frpc and frps from KAVEL_TEST_FRP_DIR, an frps with
// a token on a free loopback port that can be stopped and started again, the stcp configurations
// the relay hands out (a proxy in front of the test MariaDB on the sharing side, a visitor on the
// chosen port on the using side), the real frpc processes a data folder's tunnels run, and a look
// through a port for the MariaDB greeting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ports.hpp"

extern char** environ;

// A namespace of its own: the suites that use these have helpers of their own by the same names.
namespace kavel::test::frp {

inline std::string read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folder with the real frpc and frps, or nothing when the variable is unset or the binaries
// are not there.
inline std::optional<std::filesystem::path> frp_dir()
{
    const char* value = std::getenv("KAVEL_TEST_FRP_DIR");
    if (!value || !*value)
        return std::nullopt;
    const std::filesystem::path dir = value;
    if (::access((dir / "frpc").c_str(), X_OK) != 0 || ::access((dir / "frps").c_str(), X_OK) != 0)
        return std::nullopt;
    return dir;
}

inline constexpr std::string_view frp_skip_line
    = "KAVEL_TEST_FRP_DIR does not name a folder with frpc and frps: run through scripts/run-tests (make test does)";

// A child process with its output in a file; killed and reaped when the value goes.
class Child {
public:
    Child() = default;
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& output, const std::vector<std::string>& extra_env = {})
    {
        std::vector<std::string> argv_text { program.string() };
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            env_text.emplace_back(*e);
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& other) noexcept
        : m_pid(std::exchange(other.m_pid, -1))
    {
    }
    Child& operator=(Child&& other) noexcept
    {
        if (this != &other) {
            stop(SIGKILL);
            m_pid = std::exchange(other.m_pid, -1);
        }
        return *this;
    }
    ~Child() { stop(SIGKILL); }

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }
    void stop(int signal = SIGTERM)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// The relay's frp server: frps with token authentication on a free loopback port (given), which
// stays the same when it is stopped and started again.
class Frps {
public:
    Frps(const std::filesystem::path& frp, const std::filesystem::path& dir, uint16_t port, std::string token)
        : m_frps(frp / "frps")
        , m_dir(dir)
        , m_port(port)
        , m_token(std::move(token))
    {
        std::ofstream(m_dir / "frps.toml") << fmt::format(
            "bindAddr = \"127.0.0.1\"\nbindPort = {}\nauth.method = \"token\"\nauth.token = \"{}\"\n", m_port, m_token);
        start();
    }

    uint16_t port() const { return m_port; }
    const std::string& token() const { return m_token; }
    void start()
    {
        m_child = Child(m_frps, { "-c", (m_dir / "frps.toml").string() }, m_dir / "frps.out");
        for (int i = 0; !port_accepts(m_port); ++i) {
            if (i == 1000)
                throw std::runtime_error("frps did not listen on port " + std::to_string(m_port));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void stop() { m_child.stop(); }
    std::string output() const { return read_whole(m_dir / "frps.out"); }

private:
    std::filesystem::path m_frps;
    std::filesystem::path m_dir;
    uint16_t m_port;
    std::string m_token;
    Child m_child;
};

// The frpc configurations the relay hands out, for an frps on `port` with `token`.
inline std::string share_config(uint16_t port, std::string_view token, std::string_view name, uint16_t database)
{
    return fmt::format("serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"{}\"\n\n"
                       "[[proxies]]\nname = \"{}\"\ntype = \"stcp\"\nsecretKey = \"stcp-secret\"\n"
                       "localIP = \"127.0.0.1\"\nlocalPort = {}\n",
        port, token, name, database);
}

inline std::string visitor_config(uint16_t port, std::string_view token, std::string_view name, uint16_t bind_port)
{
    return fmt::format("serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"{}\"\n\n"
                       "[[visitors]]\nname = \"{}-visitor\"\ntype = \"stcp\"\nserverName = \"{}\"\n"
                       "secretKey = \"stcp-secret\"\nbindAddr = \"127.0.0.1\"\nbindPort = {}\n",
        port, token, name, name, bind_port);
}

// The running processes whose command line names a file in `folder` (each tunnel's frpc is given
// "-c" and its configuration there), zombies left out.
inline std::vector<pid_t> processes_using(const std::filesystem::path& folder)
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (read_whole(entry.path() / "cmdline").find(folder.string() + "/") == std::string::npos)
            continue;
        const std::string stat = read_whole(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        pids.push_back(pid);
    }
    return pids;
}

// What a database tool gets first through the port: the first packet (MariaDB greets at once), or
// "" when the connection is refused or closed without a word.
inline std::string first_bytes(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The first packet may come through the tunnel in pieces: read until its head's length is
        // complete, the other side closes, or the time-out ends a read.
        const auto complete = [&] {
            if (got.size() < 4)
                return false;
            const size_t length = static_cast<unsigned char>(got[0]) | static_cast<unsigned char>(got[1]) << 8
                | static_cast<unsigned char>(got[2]) << 16;
            return got.size() >= 4 + length;
        };
        char buffer[512];
        while (!complete() && got.size() < 4096) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// A MariaDB greeting: protocol version 10 after the 4-byte packet head, then a version naming it.
inline bool is_mariadb_greeting(const std::string& bytes)
{
    return bytes.size() > 5 && bytes[4] == '\x0a' && bytes.find("MariaDB") != std::string::npos;
}

// A listener on a given loopback port, held for as long as the value lives.
class HeldPort {
public:
    explicit HeldPort(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
    ~HeldPort() { release(); }
    void release()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

} // namespace kavel::test::frp
