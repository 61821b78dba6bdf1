// One tunnel task drains 1,000,000 frpc-like lines (a mix of levels, some with colour sequences)
// into its log and the classifier; the same bytes are then copied by cat from a pipe into a file.
// Both runs use the same producer, the fake frpc writing the prepared lines in large blocks, and
// both start from the same state: no output file of an earlier round is left. The rounds alternate.
// The benchmark keeps in memory only what its checks need (the end of the expected log), so that
// its own data does not make the process that starts frpc larger than the one that starts cat.
// Prints the median times and their ratio (goal: at most 1.5).

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_support.hpp"
#include "tunnels/classify.hpp"
#include "tunnels/run_log.hpp"
#include "tunnels/supervisor.hpp"
#include "tunnels/tunnel.hpp"

using namespace kavel;
using namespace kavel::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int line_count = 1'000'000;

std::string make_lines()
{
    const char* levels[] = { "[I]", "[W]", "[E]", "[D]", "[T]" };
    const char* colours[] = { "\x1b[1;34m", "\x1b[1;33m", "\x1b[1;31m", "\x1b[0;37m", "\x1b[0;32m" };
    const char* texts[] = {
        "[proxy_manager.go:144] [db-visitor] start visitor success",
        "[service.go:301] try to connect to server...",
        "[control.go:168] [3f2a9c] heartbeat to server",
        "[visitor.go:212] [db-visitor] join connections to visitor, remote address 127.0.0.1:51234",
        "[proxy.go:206] [db-visitor] get a new work connection: [127.0.0.1:51234 -> 203.0.113.7:7000]",
        "[service.go:288] login to server success, get run id [3f2a9c], server udp port [0]",
    };
    std::string lines;
    lines.reserve(static_cast<size_t>(line_count) * 110);
    for (int i = 0; i < line_count; ++i) {
        const int level = i % 5;
        const bool coloured = i % 3 == 0;
        fmt::format_to(std::back_inserter(lines), "2025/01/01 12:{:02}:{:02} {}{}{} {}\n", (i / 60) % 60, i % 60,
            coloured ? colours[level] : "", levels[level], coloured ? "\x1b[0m" : "", texts[i % 6]);
    }
    return lines;
}

std::string cleaned(const std::string& lines)
{
    std::string out;
    out.reserve(lines.size());
    std::string_view rest = lines;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        out.append(strip_ansi(rest.substr(0, end))).push_back('\n');
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Start to the restart status that follows frpc's end, which the task sets only after both pipes
// were drained and frpc was reaped.
// What the checks need of the cleaned lines: their size and their end, as much as two logs hold and
// the line feed before that.
struct ExpectedLog {
    size_t size = 0;
    std::string end;
};

ExpectedLog expected_log_of(const std::string& lines)
{
    const std::string log = cleaned(lines);
    const size_t kept = std::min(log.size(), 2 * log_rollover_size + 1);
    return ExpectedLog { log.size(), log.substr(log.size() - kept) };
}

double run_tunnel_once(Runtime& runtime, const std::filesystem::path& dir, const ExpectedLog& expected)
{
    auto store = std::make_shared<ConnectionStore>(dir);
    std::filesystem::remove(store->log_path("bench1"));
    std::filesystem::remove(store->previous_log_path("bench1"));
    auto done = std::make_shared<std::promise<void>>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto supervisor_ptr = std::make_shared<Supervisor*>(nullptr);
    Notifier notifier([=] {
        if (!*supervisor_ptr)
            return;
        auto status = (*supervisor_ptr)->status("bench1");
        if (status && status->state == ConnectionState::Connecting && status->message && !fired->exchange(true))
            done->set_value();
    });
    Supervisor supervisor(KAVEL_FAKE_FRPC, store, notifier, runtime);
    *supervisor_ptr = &supervisor;
    write_file(store->config_path("bench1"), "blast " + (dir / "lines.txt").string() + "\nexit 0\n");

    const auto start = Clock::now();
    supervisor.start(Connection { "bench1", DatabaseKind { 14333, DbKind::SqlServer }, "c", "p", "s", {} });
    done->get_future().wait();
    const auto elapsed = Clock::now() - start;
    asio::co_spawn(runtime.executor(), supervisor.stop_all(), asio::use_future).get();
    *supervisor_ptr = nullptr;

    // The log rolled over on the way: the previous log and the log hold the last lines, in whole lines.
    const std::string kept = read_all(store->previous_log_path("bench1")) + read_all(store->log_path("bench1"));
    if (kept.size() <= log_rollover_size || kept.size() >= expected.end.size() || !expected.end.ends_with(kept)
        || expected.end[expected.end.size() - kept.size() - 1] != '\n') {
        std::fprintf(stderr, "the logs hold %zu bytes that are not the last lines\n", kept.size());
        std::exit(1);
    }
    return seconds(elapsed);
}

double run_cat_once(const std::filesystem::path& dir, size_t expected)
{
    write_file(dir / "cat.toml", "blast " + (dir / "lines.txt").string() + "\n");
    const auto out = dir / "cat.out";
    std::filesystem::remove(out);
    const std::string command
        = fmt::format("'{}' -c '{}' | cat > '{}'", KAVEL_FAKE_FRPC, (dir / "cat.toml").string(), out.string());
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cat pipeline failed\n");
        std::exit(1);
    }
    const auto elapsed = Clock::now() - start;
    if (std::filesystem::file_size(out) != expected) {
        std::fprintf(stderr, "cat copied the wrong number of bytes\n");
        std::exit(1);
    }
    return seconds(elapsed);
}

} // namespace

int main()
{
    TempDir dir;
    size_t lines_size = 0;
    ExpectedLog expected;
    {
        const std::string lines = make_lines();
        write_file(dir.path / "lines.txt", lines);
        lines_size = lines.size();
        expected = expected_log_of(lines);
    }
    Runtime runtime;

    std::vector<double> tunnel, cat;
    for (int round = 0; round < 9; ++round) {
        tunnel.push_back(run_tunnel_once(runtime, dir.path, expected));
        cat.push_back(run_cat_once(dir.path, lines_size));
    }
    std::sort(tunnel.begin(), tunnel.end());
    std::sort(cat.begin(), cat.end());
    const double t = tunnel[tunnel.size() / 2], c = cat[cat.size() / 2];
    std::printf("lines: %d (%.1f MB, %.1f MB after colour sequences are removed)\n", line_count, lines_size / 1e6,
        expected.size / 1e6);
    std::printf(
        "tunnel task into log and classifier: %.3f s (median of %zu; best %.3f s)\n", t, tunnel.size(), tunnel.front());
    std::printf(
        "cat from a pipe into a file:         %.3f s (median of %zu; best %.3f s)\n", c, cat.size(), cat.front());
    std::printf("ratio: %.2f (goal: at most 1.5)\n", t / c);
    return 0;
}
