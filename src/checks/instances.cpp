#include "checks/instances.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/utf8.hpp"

extern char** environ;

namespace kavel {

namespace {

std::string join(const std::vector<std::string_view>& words, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from)
            out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

// Digits of `base` with an optional leading "+", at most 65535; nothing otherwise.
std::optional<uint16_t> parse_number(std::string_view text, int base)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint16_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (err != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

} // namespace

std::string run_capture(const std::string& program, const std::string& arg1, const std::string& arg2)
{
    // Windows starts these tools with CREATE_NO_WINDOW; a Linux child has no console window to
    // suppress. Standard input is the null device and standard error is dropped: only standard
    // output is used, and an unread error pipe could stall the child.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

    std::string a0 = program, a1 = arg1, a2 = arg2;
    char* argv[] = { a0.data(), a1.data(), a2.data(), nullptr };
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, nullptr, argv, environ);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return {};
    }

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0)
            output.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return lossy_utf8(output);
}

std::optional<RegEntry> parse_reg_line(std::string_view line)
{
    const auto words = split_whitespace(line);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i].size() >= 4 && words[i].starts_with("REG_"))
            return RegEntry { join(words, 0, i), join(words, i + 1, words.size()) };
    }
    return std::nullopt;
}

std::vector<RegEntry> parse_reg_output(std::string_view output)
{
    std::vector<RegEntry> entries;
    while (!output.empty()) {
        const size_t lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto entry = parse_reg_line(line))
            entries.push_back(std::move(*entry));
        output = lf == std::string_view::npos ? std::string_view {} : output.substr(lf + 1);
    }
    return entries;
}

std::vector<RegEntry> reg_query(const std::string& key) { return parse_reg_output(run_capture("reg", "query", key)); }

std::string reg_value(const std::string& key, std::string_view name)
{
    for (auto& entry : reg_query(key))
        if (equals_ignore_ascii_case(entry.name, name))
            return std::move(entry.data);
    return {};
}

uint16_t parse_port(std::string_view text)
{
    if (text.starts_with("0x"))
        return parse_number(text.substr(2), 16).value_or(0);
    return parse_number(trim_whitespace(text.substr(0, text.find(','))), 10).value_or(0);
}

std::string sql_service_name(std::string_view instance)
{
    if (equals_ignore_ascii_case(instance, "MSSQLSERVER"))
        return "MSSQLSERVER";
    return "MSSQL$" + std::string(instance);
}

SqlInstance read_instance(const std::string& name, const std::string& instance_id)
{
    const std::string tcp_key
        = std::string(kSqlServerBaseKey) + "\\" + instance_id + "\\MSSQLServer\\SuperSocketNetLib\\Tcp";
    const std::string all_key = tcp_key + "\\IPAll";
    SqlInstance instance { .name = name };
    instance.running = run_capture("sc", "query", sql_service_name(name)).find("RUNNING") != std::string::npos;
    instance.tcp_enabled = parse_port(reg_value(tcp_key, "Enabled")) == 1;
    instance.tcp_port = parse_port(reg_value(all_key, "TcpPort"));
    instance.dynamic_port = parse_port(reg_value(all_key, "TcpDynamicPorts"));
    return instance;
}

std::vector<SqlInstance> list_instances()
{
    std::vector<SqlInstance> instances;
    for (const auto& entry : reg_query(std::string(kSqlServerBaseKey) + "\\Instance Names\\SQL"))
        instances.push_back(read_instance(entry.name, entry.data));
    return instances;
}

} // namespace kavel
