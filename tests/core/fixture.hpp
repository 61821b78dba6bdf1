#pragma once
// Shared pieces of the core tests: a Core on a runtime of its own over a temporary data folder, a
// fake relay it talks to, the fake frpc (whose script is the connection's frpc-{id}.toml), and
// helpers to run command bodies and to wait for asynchronous outcomes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/core.hpp"
#include "fake_relay.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace kavel::test {

using namespace std::chrono_literals;
namespace fake = kavel::fake;

inline const std::filesystem::path fake_frpc = KAVEL_FAKE_FRPC;

// No Secret Service in these tests: link secrets are stored as owner-only plain text.
inline const bool no_session_bus = [] {
    return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-bus", 1) == 0;
}();

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Runs a task on the runtime's workers and waits for its result.
template <class T>
T run_sync(Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<pid_t> pids_in(const std::filesystem::path& path)
{
    std::vector<pid_t> pids;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
}

// Gone: no such process, a zombie (nobody here reaps orphans), or the id now names another program.
inline bool process_gone(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
        return true;
    return read_file("/proc/" + std::to_string(pid) + "/cmdline").find("fake-frpc") == std::string::npos;
}

inline bool all_gone(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (!process_gone(pid))
            return false;
    return true;
}

// A loopback port that nothing listens on (bound, then closed).
inline uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A fake frpc script: record the pid, say the line, and keep running.
inline std::string frpc_script(const std::filesystem::path& pids, std::string_view line)
{
    return "pid " + pids.string() + "\nout " + std::string(line) + "\nhang\n";
}
inline constexpr std::string_view share_up = "login to server success";
inline constexpr std::string_view visitor_up = "start visitor success";

inline Connection client(std::string id, uint16_t port, DbKind db = DbKind::SqlServer)
{
    return Connection { std::move(id), DatabaseKind { port, db }, "Customer", "SERVER-PC", "127.0.0.1,1",
        UtcTime { 1'700'000'000, 0 } };
}

inline Connection share(std::string id, std::string user = "link-user")
{
    return Connection { std::move(id), ShareKind { std::move(user) }, "Customer", "THIS-PC", "acme.example",
        UtcTime { 1'700'000'000, 0 } };
}

// A link configuration answer: the required fields plus whatever `extra` sets.
inline std::string link_answer(const std::string& config, const std::string& version, json::Value extra = json::Value::object())
{
    json::Value value = json::Value::object();
    value["config"] = config;
    value["version"] = version;
    value["appAccess"] = false;
    value["dbAccess"] = false;
    value["remotePCs"] = 1;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        value[it.key()] = it.value();
    return value.dump();
}

inline Timings short_timings()
{
    Timings t;
    t.backoff_start = 100ms;
    t.backoff_max = 800ms;
    t.stop_grace = 300ms;
    t.link_interval = 300ms;
    t.relay_timeout = 10s;
    t.watch_first = 200ms;
    t.watch_pause = 300ms;
    t.probes.connect = 1s;
    t.probes.first_read_local = t.probes.first_read_tunnel = 2s;
    t.probes.other_read_local = t.probes.other_read_tunnel = 1s;
    t.probes.tcp_tunnel_read = 500ms;
    t.probes.http_read = 2s;
    t.probes.https_total = 3s;
    return t;
}

// A Core on its own runtime over a temporary data folder, talking to its own fake relay (or to the
// base given), counting its notifications.
struct Harness {
    TempDir dir;
    fake::FakeRelay relay;
    std::shared_ptr<std::atomic<int>> notes = std::make_shared<std::atomic<int>>(0);
    Runtime runtime { 4, 8 };
    Core core;

    explicit Harness(Timings timings = short_timings(), std::optional<std::string> base = std::nullopt)
        : core(make(dir.path() / "data", runtime, notes, timings, base ? *base : relay.base_url()))
    {
    }
    ~Harness() { runtime.stop(); }

    static Core make(const std::filesystem::path& folder, Runtime& runtime, std::shared_ptr<std::atomic<int>> notes,
        Timings timings, std::string base)
    {
        auto core = Core::create(folder, fake_frpc, Notifier([notes] { ++*notes; }), runtime, timings,
            RelaySettings { std::move(base), {} });
        if (!core)
            throw std::runtime_error(core.error().text());
        return std::move(*core);
    }

    ConnectionStore& store() const { return core.store(); }
    std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
    bool state_is(const std::string& id, ConnectionState state) const
    {
        auto status = core.supervisor().status(id);
        return status && status->state == state;
    }
    bool status_is(const std::string& id, ConnectionState state, std::optional<std::string> message) const
    {
        auto status = core.supervisor().status(id);
        return status && status->state == state && status->message == message;
    }
    // Stores a share with its secret and the given frpc configuration.
    void add_share(const Connection& connection, const std::string& config = "", const std::string& secret = "link-secret")
    {
        if (auto added = store().add(connection, config, secret); !added)
            throw std::runtime_error(added.error().text());
    }
    void add_client(const Connection& connection, const std::string& config)
    {
        if (auto added = store().add(connection, config, std::nullopt); !added)
            throw std::runtime_error(added.error().text());
    }
};

// A share whose relay answers with a fake frpc script that records its pid and reports the tunnel up.
struct RunningShare {
    Harness& h;
    std::string id;
    std::string user;
    std::filesystem::path pids;

    RunningShare(Harness& harness, std::string share_id, std::string link_user = "link-user", const std::string& saved = "",
        const std::string& secret = "link-secret")
        : h(harness), id(std::move(share_id)), user(std::move(link_user)), pids(harness.file("pids-" + id))
    {
        h.add_share(connection(), saved, secret);
    }
    Connection connection() const { return share(id, user); }
    std::string script() const { return frpc_script(pids, share_up); }
    std::string answer(const std::string& version = "1", json::Value extra = json::Value::object()) const
    {
        return link_answer(script(), version, std::move(extra));
    }
    size_t started() const { return pids_in(pids).size(); }
};

inline void append_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

} // namespace kavel::test
