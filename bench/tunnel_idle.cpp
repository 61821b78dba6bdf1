// 50 client tunnels whose frpc has connected and then stays quiet: the tunnel tasks must sleep
// until something happens. Measures this process's CPU time and context switches over a quiet
// stretch with the 50 tunnels, against the same stretch of the runtime with no tunnel at all, and
// the memory the tunnels take.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_support.hpp"
#include "tunnels/supervisor.hpp"

using namespace kavel;
using namespace kavel::bench;

namespace {

constexpr int tunnel_count = 50;
constexpr auto quiet = std::chrono::seconds(10);

struct Reading {
    double cpu_ms;
    long switches;
};

Reading read_now()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return { cpu_ms(), usage.ru_nvcsw + usage.ru_nivcsw };
}

// CPU time and context switches of this process while nothing happens for `quiet`.
Reading quiet_stretch()
{
    const Reading before = read_now();
    std::this_thread::sleep_for(quiet);
    const Reading after = read_now();
    return { after.cpu_ms - before.cpu_ms, after.switches - before.switches };
}

std::string id_of(int i) { return fmt::format("{:012x}", 0xa1de0000 + i); }

} // namespace

int main()
{
    TempDir dir;
    Runtime runtime;
    const long rss_before = status_kib("VmRSS:");
    const Reading baseline = quiet_stretch();

    auto store = std::make_shared<ConnectionStore>(dir.path);
    std::atomic<int> notes { 0 };
    Notifier notifier([&notes] { ++notes; });
    Supervisor supervisor(KAVEL_FAKE_FRPC, store, notifier, runtime);
    for (int i = 0; i < tunnel_count; ++i) {
        const std::string id = id_of(i);
        write_file(store->config_path(id), "out [I] [db-visitor] start visitor success\nhang\n");
        supervisor.start(
            Connection { id, DatabaseKind { static_cast<uint16_t>(20000 + i), DbKind::SqlServer }, "c", "p", "s", {} });
    }
    const bool connected = wait_until(
        [&] {
            for (int i = 0; i < tunnel_count; ++i) {
                auto status = supervisor.status(id_of(i));
                if (!status || status->state != ConnectionState::Connected)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(60));
    if (!connected) {
        std::fprintf(stderr, "not every tunnel connected within 60 s\n");
        return 1;
    }
    // Let the start-up settle before the quiet stretch is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int notes_before = notes;
    const long rss_tunnels = status_kib("VmRSS:");
    const Reading idle = quiet_stretch();
    const int notes_during = notes - notes_before;

    asio::co_spawn(runtime.executor(), supervisor.stop_all(), asio::use_future).get();

    const double seconds = std::chrono::duration<double>(quiet).count();
    std::printf("tunnels: %d, connected and quiet for %.0f s\n", tunnel_count, seconds);
    std::printf("CPU time:          %.1f ms with the tunnels (goal: under 20 ms), %.1f ms without (runtime alone)\n",
        idle.cpu_ms, baseline.cpu_ms);
    std::printf("context switches:  %ld with the tunnels, %ld without\n", idle.switches, baseline.switches);
    std::printf("status changes while quiet: %d\n", notes_during);
    std::printf("memory: %ld KiB resident with the tunnels, %ld KiB before (%.1f KiB a tunnel)\n", rss_tunnels,
        rss_before, static_cast<double>(rss_tunnels - rss_before) / tunnel_count);
    // The baseline is near zero, so the ratio is taken against at least 1 ms and 1 switch.
    std::printf("ratio of CPU time to the runtime alone: %.2f\n", idle.cpu_ms / std::max(baseline.cpu_ms, 1.0));
    std::printf("ratio of context switches to the runtime alone: %.2f\n",
        static_cast<double>(idle.switches) / static_cast<double>(std::max(baseline.switches, 1L)));
    return 0;
}
