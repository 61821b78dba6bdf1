// No frpc outlives its tunnel: after stopping everything, when the runtime goes away, and when the
// whole program is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"

// POSIX leaves this declaration to the program; posix_spawn below hands it on so that the host
// process gets this test's environment.
extern char** environ;

using namespace kavel;
using namespace kavel::test;

namespace {

// Blocks the calling thread until the coroutine has finished, and get() rethrows what it threw.
// Call it from the test's own thread: the runtime's threads have to stay free to run the
// coroutine.
void stop_all(const Supervisor& supervisor, Runtime& runtime)
{
    asio::co_spawn(runtime.executor(), supervisor.stop_all(), asio::use_future).get();
}

} // namespace

TEST(Lifetime, StopAllKillsEveryFrpcClosesEveryDescriptorAndKeepsStatuses)
{
    Harness h;
    const auto pids = h.file("pids");
    // Taken before the first start, as the baseline that the count must return to once the tunnels
    // are gone.
    const int before = tunnel_descriptors(h.dir.path());
    const std::vector<std::string> ids { "s1", "s2", "s3" };
    for (const auto& id : ids) {
        h.script(id, "pid " + pids.string() + "\nerr start visitor success\nhang\n");
        h.supervisor.start(client_connection(id));
    }
    // Both conditions are needed: a process id in the file shows that the process runs, while
    // Connected shows that its output line has been read and classified.
    ASSERT_TRUE(eventually([&] {
        return pids_in(pids).size() == 3 && std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
            return h.state_is(id, ConnectionState::Connected);
        });
    }));
    EXPECT_GT(tunnel_descriptors(h.dir.path()), before);

    const auto started = std::chrono::steady_clock::now();
    stop_all(h.supervisor, h.runtime);
    // With tunnels running, stopping takes at least the grace period, 300 ms in these timings.
    EXPECT_GE(std::chrono::steady_clock::now() - started, Harness::short_timings().stop_grace);

    for (pid_t pid : pids_in(pids))
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
    EXPECT_TRUE(eventually([&] { return tunnel_descriptors(h.dir.path()) == before; }));
    for (const auto& id : ids) {
        EXPECT_FALSE(h.supervisor.is_running(id));
        // The process is gone, yet the status still reads Connected: stopping everything ends
        // tunnels without rewriting what was last known of them.
        EXPECT_TRUE(h.state_is(id, ConnectionState::Connected)) << id;
    }
    // The logs of the stopped runs stay.
    EXPECT_EQ(h.log("s1"), "start visitor success\n");
}

TEST(Lifetime, StopAllWithoutTunnelsDoesNotWait)
{
    Timings timings = Harness::short_timings();
    // The grace is set far above the 20 s limit below, so a stop that sat out the grace with
    // nothing to stop would fail the test.
    timings.stop_grace = 60s;
    Harness h(timings);
    h.supervisor.set_status("x", ConnectionState::CutOff, "kept");
    auto done = asio::co_spawn(h.runtime.executor(), h.supervisor.stop_all(), asio::use_future);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(h.status_is("x", ConnectionState::CutOff, "kept"));
}

TEST(Lifetime, EndingTheRuntimeKillsFrpc)
{
    TempDir dir;
    auto store = std::make_shared<ConnectionStore>(dir.path());
    const auto pids = dir.path() / "pids";
    write_file(store->config_path("r1"), "pid " + pids.string() + "\nhang\n");
    {
        // The inner scope ends both objects while the folder and the store live on. The supervisor
        // is declared second and so is destroyed first, then the runtime.
        Runtime runtime(2, 1);
        Supervisor supervisor(fake_frpc, store, Notifier {}, runtime);
        supervisor.start(client_connection("r1"));
        ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 1; }));
        // Shows that the process was alive before the scope ended; otherwise one that had exited
        // by itself would pass the last check.
        EXPECT_FALSE(process_gone(pids_in(pids)[0]));
    }
    EXPECT_TRUE(eventually([&] { return process_gone(pids_in(pids)[0]); }));
}

TEST(Lifetime, KillingTheProgramKillsItsFrpc)
{
    TempDir dir;
    const auto pids = dir.path() / "pids";
    const std::string host = KAVEL_TUNNEL_HOST, data = dir.path().string(), frpc = fake_frpc.string(), count = "3";
    char* argv[] = { const_cast<char*>(host.c_str()), const_cast<char*>(data.c_str()), const_cast<char*>(frpc.c_str()),
        const_cast<char*>(count.c_str()), nullptr };
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, host.c_str(), nullptr, nullptr, argv, environ), 0);
    // Kept in a variable instead of asserted at once, because a failed ASSERT returns from the
    // test and would leave the host running and unreaped.
    const bool up = eventually([&] { return pids_in(pids).size() == 3; });
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(up);
    // These processes are children of the host, not of this test, so waitpid cannot be used on
    // them and their end is polled for. SIGKILL gave the host no chance to run cleanup code.
    for (pid_t pid : pids_in(pids))
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}
