#pragma once
// The program under test: kavel-program-probe in a private desktop (tests/shell/desktop_env.hpp)
// with a home of its own, its data folder seeded beforehand, the fake frpc and a fake relay.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "connections/connection.hpp"
#include "connections/store.hpp"
#include "desktop_env.hpp"
#include "fake_relay.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavel::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const fs::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A home for one run of the program, with its data folder and a file for its standard error.
struct ProgramHome {
    Home home;
    fs::path data() const { return home.path() / "data" / "com.tovrin.kavel.link"; }
    fs::path stderr_file() const { return home.path() / "stderr.txt"; }
    fs::path file(std::string_view name) const { return home.path() / name; }
    std::string error_output() const { return read_text(stderr_file()); }

    // Saves the list as connections.json (the folder is made when missing).
    void save(const std::vector<Connection>& connections) const
    {
        fs::create_directories(data());
        ConnectionStore store(data());
        auto saved = store.save(connections);
        ASSERT_TRUE(saved) << saved.error().text();
    }
    void write_side_file(std::string_view name, std::string_view text) const
    {
        fs::create_directories(data());
        write_text(data() / name, text);
    }
};

inline Connection client_connection(std::string id, uint16_t port)
{
    return { std::move(id), DatabaseKind { port, DbKind::Tcp }, "Customer", "HEAD-PC",
        "127.0.0.1:" + std::to_string(port), utc_now() };
}

inline Connection share_connection(std::string id, std::string user)
{
    return { std::move(id), ShareKind { std::move(user) }, "Customer", "THIS-PC", "relay.example", utc_now() };
}

// A fake frpc script that records its process id in `pids` and then runs until it is killed.
inline std::string recording_script(const fs::path& pids, std::string_view line = "start visitor success")
{
    return "pid " + pids.string() + "\ninfo " + std::string(line) + "\nhang\n";
}

// The program started in `home` with the fake relay and the fake frpc unless `env` says otherwise.
inline Probe start_program(const ProgramHome& home, const fake::FakeRelay* relay, std::vector<std::string> env = {},
    std::vector<std::string> args = {})
{
    ProbeOptions options;
    options.env.push_back(std::string("KAVEL_CONNECT_FRPC=") + KAVEL_FAKE_FRPC);
    if (relay)
        options.env.push_back("KAVEL_URL=" + relay->base_url());
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stderr_file = home.stderr_file();
    return Probe(home.home, std::move(args), options);
}

// What a command answered through the page: {"ok":true,"value":…} or {"ok":false,"error":…}.
inline std::string invoke_script(std::string_view command, const json::Value& args)
{
    const std::string cmd = *json::write_compact(json::Value(std::string(command)));
    return "try { return { ok: true, value: await window.__KAVEL__.invoke(" + cmd + ", " + *json::write_compact(args)
        + ") }; } catch (error) { return { ok: false, error: error }; }";
}

inline json::Value invoke(Probe& probe, std::string_view command, const json::Value& args = json::Value::object())
{
    return probe.eval(invoke_script(command, args));
}

// The process ids a fake frpc recorded, in order.
inline std::vector<int> recorded_pids(const fs::path& pids)
{
    std::vector<int> out;
    std::istringstream in(read_text(pids));
    for (int pid; in >> pid;)
        out.push_back(pid);
    return out;
}

// The arguments a running process was started with; empty once it has gone.
inline std::vector<std::string> command_line(int pid)
{
    const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Gone, or a zombie nobody reaps (PID 1 on these machines does not).
inline bool process_gone(int pid)
{
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty())
        return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

} // namespace kavel::test
