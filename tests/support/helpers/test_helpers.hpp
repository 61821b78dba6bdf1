#pragma once
// Small pieces every test suite needs: a fresh folder per test, whole-file reads and writes, waiting
// for an asynchronous outcome, the pid files and processes of the fake frpc, and loopback ports.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ports.hpp"
#include "temp_dir.hpp"

namespace kavel::test {

// The whole file, or "" when it cannot be read (a file that is not there yet reads as empty).
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Throws when the file cannot be written, so that a test never goes on with a fixture file missing.
inline void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline void append_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot append to " + path.string());
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Polls until `pred` holds or `limit` has passed; the last look decides.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The pids a fake frpc script recorded ("pid <file>"), one per start.
inline std::vector<pid_t> pids_in(const std::filesystem::path& path)
{
    std::vector<pid_t> pids;
    for (const auto& line : lines_of(read_file(path)))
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

// A port given in the environment (the test databases' ports), or nothing when it is unset or empty.
inline std::optional<uint16_t> env_port(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return static_cast<uint16_t>(std::atoi(value));
}

} // namespace kavel::test
