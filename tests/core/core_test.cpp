// Core's own operations against the fake relay and the fake frpc: start, remove, reconnect,
// start_all and stop_all, and the two command bodies that forward to it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include <fmt/format.h>

#include "core_harness.hpp"

namespace kavel {
namespace {

using namespace test;

TEST(CoreRemove, AbortsTheShareLinkTaskStopsTheTunnelAndDeletesEverything)
{
    Harness h;
    RunningShare s(h, "5a0000000001");
    h.relay.answer("/api/link/config", fake::record(s.answer()));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually(
        [&] { return h.state_is("5a0000000001", ConnectionState::Connected) && h.core.share_report("5a0000000001"); }));
    ASSERT_TRUE(h.core.has_task("5a0000000001"));
    h.core.put_db_check("5a0000000001", DbCheck {});
    const auto pids = pids_in(s.pids);
    ASSERT_EQ(pids.size(), 1u);

    ASSERT_TRUE(run_sync(h.runtime, h.core.remove("5a0000000001")));
    EXPECT_FALSE(h.core.has_task("5a0000000001"));
    EXPECT_FALSE(h.core.share_report("5a0000000001"));
    EXPECT_FALSE(h.core.db_check("5a0000000001"));
    EXPECT_FALSE(h.core.supervisor().status("5a0000000001"));
    EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));
    EXPECT_TRUE(h.store().load().value().empty());
    for (const auto& path : { h.store().config_path("5a0000000001"), h.store().secret_path("5a0000000001"),
             h.store().log_path("5a0000000001") })
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));

    // The aborted task asks the relay no more and never starts the tunnel again.
    const size_t asked = h.relay.count("/api/link/config");
    std::this_thread::sleep_for(h.core.timings().link_interval * 4);
    EXPECT_EQ(h.relay.count("/api/link/config"), asked);
    EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));
    EXPECT_EQ(pids_in(s.pids).size(), 1u);
}

TEST(CoreRemove, UnknownIdSucceedsAndNotifiesDamagedFileStillStopsEverything)
{
    Harness h;
    const int before = *h.notes;
    auto unknown = run_sync(h.runtime, remove_connection(h.core, "nothing-here"));
    ASSERT_TRUE(unknown) << unknown.error().text();
    EXPECT_EQ(*unknown, json::Value(nullptr));
    EXPECT_EQ(*h.notes, before + 1);

    RunningShare s(h, "5a0000000001");
    h.relay.answer("/api/link/config", fake::record(s.answer()));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually(
        [&] { return h.state_is("5a0000000001", ConnectionState::Connected) && h.core.share_report("5a0000000001"); }));
    const auto pids = pids_in(s.pids);
    const std::string file = read_file(h.store().connections_path());
    write_file(h.store().connections_path(), "[{]");

    auto damaged = run_sync(h.runtime, remove_connection(h.core, "5a0000000001"));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(), "read connections.json");
    EXPECT_FALSE(h.core.has_task("5a0000000001"));
    EXPECT_FALSE(h.core.share_report("5a0000000001"));
    EXPECT_FALSE(h.core.supervisor().status("5a0000000001"));
    EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));

    // Once the file reads again, the record is still there, listed without state.
    write_file(h.store().connections_path(), file);
    auto views = h.core.list();
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 1u);
    EXPECT_FALSE((*views)[0].status || (*views)[0].share);
}

TEST(CoreRemove, AReconnectAtTheSameMomentLeavesNoTunnelForTheRemovedId)
{
    Harness h;
    // A reconnect that read the list before the removal took the record is the race; the rounds go
    // on until it has happened often enough that a stray tunnel would have shown.
    int raced = 0;
    for (int round = 0; round < 400 && raced < 30; ++round) {
        SCOPED_TRACE(round);
        const std::string id = fmt::format("{:012x}", round);
        const auto pids = h.file("pids-" + id);
        h.add_client(client(id, closed_port()), frpc_script(pids, visitor_up));
        h.connect(client(id, closed_port()));

        // Both on the workers at once, in either order.
        auto spawn_remove
            = [&] { return asio::co_spawn(h.runtime.executor(), remove_connection(h.core, id), asio::use_future); };
        auto spawn_reconnect
            = [&] { return asio::co_spawn(h.runtime.executor(), reconnect(h.core, id), asio::use_future); };
        std::future<Result<json::Value>> removed;
        std::future<Result<json::Value>> reconnected;
        if (round % 2 == 0) {
            removed = spawn_remove();
            reconnected = spawn_reconnect();
        } else {
            reconnected = spawn_reconnect();
            removed = spawn_remove();
        }
        const auto removal = removed.get();
        ASSERT_TRUE(removal) << removal.error().text();
        const auto restart = reconnected.get();
        if (restart)
            ++raced;
        else
            EXPECT_EQ(restart.error().text(), connection_not_found_message);

        EXPECT_FALSE(h.core.supervisor().is_running(id));
        EXPECT_FALSE(h.stored(id));
        ASSERT_TRUE(eventually([&] { return all_gone(pids_in(pids)); })) << "a tunnel runs for the removed id";
    }
    EXPECT_GE(raced, 30);
    // Nothing came back later either.
    std::this_thread::sleep_for(h.core.timings().backoff_max);
    for (int round = 0; round < 400; ++round)
        EXPECT_FALSE(h.core.supervisor().is_running(fmt::format("{:012x}", round)));
}

TEST(CoreReconnect, IdsTheProgramWouldNotMakeAnswerAsUnknownOnes)
{
    Harness h;
    const std::vector<std::string> ids { "", std::string("n\0ul", 4), "/../c00000000001", "C00000000001" };
    std::vector<Connection> records;
    for (const std::string& id : ids)
        records.push_back(client(id, closed_port()));
    ASSERT_TRUE(h.store().save(records));
    for (const std::string& id : ids) {
        SCOPED_TRACE(::testing::PrintToString(id));
        auto restarted = run_sync(h.runtime, reconnect(h.core, id));
        ASSERT_FALSE(restarted);
        EXPECT_EQ(restarted.error().text(), connection_not_found_message);
        EXPECT_FALSE(h.core.supervisor().is_running(id));
        EXPECT_FALSE(h.core.supervisor().status(id));
        auto removed = run_sync(h.runtime, remove_connection(h.core, id));
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_EQ(*removed, json::Value(nullptr));
    }
    EXPECT_EQ(h.store().load().value(), records);

    // Nor does the start-up start anything for them: a tunnel or share link task would name files
    // after the id.
    records.push_back(share("", "link-user"));
    records.push_back(share("5A0000000001", "link-user"));
    ASSERT_TRUE(h.store().save(records));
    ASSERT_TRUE(h.core.start_all());
    for (const std::string& id : { std::string(), std::string("n\0ul", 4), std::string("5A0000000001") }) {
        EXPECT_FALSE(h.core.has_task(id));
        EXPECT_FALSE(h.core.supervisor().is_running(id));
    }
    std::this_thread::sleep_for(h.core.timings().link_interval);
    EXPECT_TRUE(h.relay.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(h.store().log_path("")));
}

TEST(CoreReconnect, RestartsTheRightTaskPerKind)
{
    Timings timings = short_timings();
    // Long enough that only a reconnect can end the client's back-off within the test.
    timings.backoff_start = timings.backoff_max = 120s;
    Harness h(timings);

    auto unknown = run_sync(h.runtime, reconnect(h.core, "nothing-here"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), connection_not_found_message);
    EXPECT_FALSE(h.core.supervisor().status("nothing-here"));

    const auto client_pids = h.file("pids-c1");
    h.add_client(client("c00000000001", closed_port()), "pid " + client_pids.string() + "\nexit 1\n");
    RunningShare s(h, "5a0000000001");
    h.relay.answer("/api/link/config", fake::record(s.answer()));

    // A client connection: its tunnel, no share link task.
    auto started = run_sync(h.runtime, reconnect(h.core, "c00000000001"));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(*started, json::Value(nullptr));
    ASSERT_TRUE(eventually([&] { return pids_in(client_pids).size() == 1 && all_gone(pids_in(client_pids)); }));
    std::this_thread::sleep_for(300ms); // now in its long back-off
    ASSERT_TRUE(h.core.reconnect("c00000000001"));
    EXPECT_TRUE(eventually([&] { return pids_in(client_pids).size() == 2; }, 10s));
    EXPECT_FALSE(h.core.has_task("c00000000001"));
    EXPECT_TRUE(h.relay.requests().empty());

    // A share: a new share link task, which asks the relay at once; the old one is gone.
    ASSERT_TRUE(h.core.reconnect("5a0000000001"));
    ASSERT_TRUE(h.relay.wait_for("/api/link/config", 1, 30s));
    ASSERT_TRUE(eventually([&] { return h.state_is("5a0000000001", ConnectionState::Connected); }));
    ASSERT_TRUE(h.core.reconnect("5a0000000001"));
    ASSERT_TRUE(h.core.reconnect("5a0000000001"));
    EXPECT_TRUE(h.core.has_task("5a0000000001"));
    // Each pass ends with a pause of the link interval, so one task asks at most once per interval
    // (plus the one it may be in); three tasks would ask about three times as often.
    const auto interval = h.core.timings().link_interval;
    ASSERT_TRUE(h.relay.wait_for("/api/link/config", 3, 30s));
    std::this_thread::sleep_for(interval);
    const size_t from = h.relay.count("/api/link/config");
    std::this_thread::sleep_for(interval * 5);
    EXPECT_LE(h.relay.count("/api/link/config") - from, 6u);
}

TEST(CoreStartAll, DamagedListStartsNothing)
{
    Harness h;
    h.add_client(client("c00000000001", closed_port()), frpc_script(h.file("pids-c1"), visitor_up));
    RunningShare s(h, "5a0000000001");
    h.relay.answer("/api/link/config", fake::record(s.answer()));
    const std::string file = read_file(h.store().connections_path());
    write_file(h.store().connections_path(), "[{]");

    auto failed = h.core.start_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "read connections.json");
    std::this_thread::sleep_for(h.core.timings().link_interval * 2);
    EXPECT_FALSE(h.core.supervisor().status("c00000000001") || h.core.supervisor().status("5a0000000001"));
    EXPECT_FALSE(h.core.has_task("5a0000000001") || h.core.has_task("c00000000001"));
    EXPECT_TRUE(h.relay.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(h.file("pids-c1")));

    // Readable again: the client's tunnel directly, the share through its task.
    write_file(h.store().connections_path(), file);
    ASSERT_TRUE(h.core.start_all());
    EXPECT_TRUE(h.core.has_task("5a0000000001"));
    EXPECT_FALSE(h.core.has_task("c00000000001"));
    EXPECT_TRUE(eventually([&] { return h.state_is("c00000000001", ConnectionState::Connected); }));
    EXPECT_TRUE(eventually([&] { return h.state_is("5a0000000001", ConnectionState::Connected); }));
}

TEST(CoreStopAll, LeavesNoShareLinkTaskAndNoFrpc)
{
    Harness h;
    h.add_client(client("c00000000001", closed_port()), frpc_script(h.file("pids-c1"), visitor_up));
    RunningShare s(h, "5a0000000001");
    h.relay.answer("/api/link/config", fake::record(s.answer()));
    ASSERT_TRUE(h.core.start_all());
    ASSERT_TRUE(eventually([&] {
        return h.state_is("c00000000001", ConnectionState::Connected)
            && h.state_is("5a0000000001", ConnectionState::Connected) && h.core.share_report("5a0000000001");
    }));
    auto pids = pids_in(h.file("pids-c1"));
    for (pid_t pid : pids_in(s.pids))
        pids.push_back(pid);
    ASSERT_EQ(pids.size(), 2u);

    run_sync(h.runtime, h.core.stop_all());
    EXPECT_FALSE(h.core.has_task("5a0000000001"));
    EXPECT_FALSE(h.core.supervisor().is_running("c00000000001"));
    EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));
    // Statuses and reports stay as they were.
    EXPECT_TRUE(h.state_is("c00000000001", ConnectionState::Connected));
    EXPECT_TRUE(h.state_is("5a0000000001", ConnectionState::Connected));
    EXPECT_TRUE(h.core.share_report("5a0000000001"));

    // Nothing comes back by itself.
    const size_t asked = h.relay.count("/api/link/config");
    std::this_thread::sleep_for(h.core.timings().link_interval * 4);
    EXPECT_EQ(h.relay.count("/api/link/config"), asked);
    EXPECT_EQ(pids_in(s.pids).size(), 1u);
    EXPECT_EQ(pids_in(h.file("pids-c1")).size(), 1u);
    EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));

    // A second stop finds nothing to stop.
    run_sync(h.runtime, h.core.stop_all());
}

// A share link task caught in the middle of saving its configuration (frpc-{id}.toml is a pipe that
// nobody reads) when the share is removed or everything is stopped: once the save goes through, the
// task must not start the tunnel that was just stopped.
TEST(CoreAbort, TaskTakingAStepCannotStartTheTunnelAfterwards)
{
    const std::pair<const char*, std::function<Task<void>(Core)>> stops[] = {
        { "remove", [](Core core) -> Task<void> { (void)co_await core.remove("5a0000000001"); } },
        { "stop_all", [](Core core) -> Task<void> { co_await core.stop_all(); } },
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        Harness h;
        RunningShare s(h, "5a0000000001");
        // More than a pipe holds, so that the save blocks until the test reads.
        const std::string config = s.script() + "#" + std::string(256 * 1024, 'x') + "\n";
        h.relay.answer("/api/link/config", fake::record(link_answer(config, "1")));
        const auto path = h.store().config_path("5a0000000001");
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        h.core.start(s.connection());
        ASSERT_TRUE(eventually([&] {
            int queued = 0;
            return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 65536;
        }));

        auto stopped = asio::co_spawn(h.runtime.executor(), stop(h.core), asio::use_future);
        std::this_thread::sleep_for(100ms);
        // Drain the pipe: the save ends and the task goes on to its next step.
        ::fcntl(reader, F_SETFL, 0);
        char buffer[65536];
        size_t read_total = 0;
        while (true) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0)
                break;
            read_total += static_cast<size_t>(n);
        }
        ::close(reader);
        EXPECT_EQ(read_total, config.size());
        ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
        stopped.get();

        std::this_thread::sleep_for(h.core.timings().link_interval * 3);
        EXPECT_FALSE(h.core.supervisor().is_running("5a0000000001"));
        EXPECT_FALSE(h.core.has_task("5a0000000001"));
        EXPECT_EQ(h.relay.count("/api/link/config"), 1u);
    }
}

} // namespace
} // namespace kavel
