// The supervisor's registry and statuses. Its tunnels here look for a frpc that is not there and
// then sit in a long back-off, so nothing but the registry moves.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace kavel;
using namespace kavel::test;

namespace {

// A harness whose tunnels fail at once: the path names no program, so a started tunnel turns to
// Error and then waits 600 s of real time, far longer than a test runs. Notifications after that
// point come only from the calls a test makes.
struct Idle : Harness {
    Idle()
        : Harness(long_backoff(), {}, "/nonexistent/frpc")
    {
    }
    static Timings long_backoff()
    {
        Timings t = short_timings();
        t.backoff_start = 600s;
        return t;
    }
};

} // namespace

TEST(Supervisor, SetStatusChangesAndNotifiesOnlyOnARealChange)
{
    Idle h;
    struct Step {
        ConnectionState state;
        std::optional<std::string> message;
        bool change;
    };
    // The rows build on one another, since each is compared with the status the row before it
    // left. Reordering them changes which ones count as a change.
    const Step steps[] = {
        { ConnectionState::Connected, std::nullopt, true },
        { ConnectionState::Connected, std::nullopt, false },
        { ConnectionState::Connected, "advice", true },
        { ConnectionState::Connected, "advice", false },
        { ConnectionState::Connected, "other advice", true },
        { ConnectionState::Error, "other advice", true },
        { ConnectionState::Error, std::nullopt, true },
        { ConnectionState::Error, "", true }, // an empty text is a message
        { ConnectionState::Error, "", false },
    };
    for (const Step& step : steps) {
        const auto before = h.supervisor.status("n1");
        const int notes = *h.notes;
        // Lets the clock move on, so that a renewed "since" is strictly later than the old one and
        // an unchanged one can be told apart from it.
        std::this_thread::sleep_for(2ms);
        h.supervisor.set_status("n1", step.state, step.message);
        const auto after = h.supervisor.status("n1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, step.state);
        EXPECT_EQ(after->message, step.message);
        EXPECT_EQ(*h.notes, notes + (step.change ? 1 : 0));
        // The first row finds no earlier status, hence the test for an empty "before". Rows
        // without a change come later in the table, so "before" holds a value in the other branch.
        if (step.change)
            EXPECT_TRUE(!before || before->since < after->since);
        else
            EXPECT_EQ(before->since, after->since);
    }
    EXPECT_FALSE(h.supervisor.status("other"));
}

TEST(Supervisor, StartFromCutOffIsConnectingWithoutMessage)
{
    Idle h;
    h.supervisor.set_status("p1", ConnectionState::CutOff, "cut off");
    const auto before = *h.supervisor.status("p1");
    const int notes = *h.notes;
    std::this_thread::sleep_for(2ms);
    h.supervisor.start(client_connection("p1"));
    // This is a snapshot taken while the tunnel's task runs on another thread, so the checks below
    // accept both Connecting and Error, and the notification count is only a lower bound.
    const auto after = h.supervisor.status("p1");
    // The task may already have found frpc missing; either way "connecting" came first and notified.
    EXPECT_GE(*h.notes, notes + 1);
    EXPECT_TRUE(after && after->since > before.since);
    EXPECT_TRUE(
        (after->state == ConnectionState::Connecting && !after->message) || after->state == ConnectionState::Error);
    EXPECT_TRUE(h.supervisor.is_running("p1"));
    h.supervisor.stop("p1", ConnectionState::CutOff, "x");
}

TEST(Supervisor, StopWithoutTunnelStillSetsTheStatus)
{
    Idle h;
    h.supervisor.stop("q1", ConnectionState::CutOff, "link disabled");
    EXPECT_TRUE(h.status_is("q1", ConnectionState::CutOff, "link disabled"));
    EXPECT_FALSE(h.supervisor.is_running("q1"));
    EXPECT_EQ(*h.notes, 1);
}

TEST(Supervisor, RemoveDropsTunnelAndStatusAndAlwaysNotifies)
{
    Idle h;
    // An id that was not registered still gives one notification.
    h.supervisor.remove("nothing-here");
    EXPECT_EQ(*h.notes, 1);

    h.supervisor.start(client_connection("r1"));
    // Waiting for Error lets the task's own status changes happen before the notifications are
    // counted. Counting earlier could let the missing-program notification slip in after the count
    // and make the total one too high.
    ASSERT_TRUE(eventually([&] { return h.state_is("r1", ConnectionState::Error); }));
    const int notes = *h.notes;
    h.supervisor.remove("r1");
    EXPECT_FALSE(h.supervisor.is_running("r1"));
    EXPECT_FALSE(h.supervisor.status("r1"));
    EXPECT_EQ(*h.notes, notes + 1);
}

TEST(Supervisor, StartTwiceLeavesOneTaskRegistered)
{
    Idle h;
    h.supervisor.start(client_connection("t1"));
    h.supervisor.start(client_connection("t1"));
    EXPECT_TRUE(h.supervisor.is_running("t1"));
    // A single stop has to undo both starts: if the second start had added an entry instead of
    // replacing or keeping the first, the id could still be running afterwards.
    h.supervisor.stop("t1", ConnectionState::CutOff, "stopped");
    EXPECT_FALSE(h.supervisor.is_running("t1"));
}

TEST(Supervisor, StartAllStartsClientConnectionsOnly)
{
    Idle h;
    ASSERT_TRUE(h.store->add(client_connection("a00000000001"), "", std::nullopt));
    ASSERT_TRUE(h.store->add(share_connection("a00000000002"), "", "secret"));
    // Written by hand: ids the program would not make get no tunnel, so no file is named after them.
    auto stored = h.store->load().value();
    for (const std::string id : { "", "../a00000000003", "A00000000004" })
        stored.push_back(client_connection(id));
    // The list is saved whole, around add(), which is how ids of a shape the program would not
    // make get into the file.
    ASSERT_TRUE(h.store->save(stored));
    ASSERT_TRUE(h.supervisor.start_all());
    // Such entries are passed over without failing the call: start_all has just succeeded, and the
    // valid client connection stored beside them does run.
    for (const std::string id : { "", "../a00000000003", "A00000000004" }) {
        EXPECT_FALSE(h.supervisor.is_running(id)) << id;
        EXPECT_FALSE(h.supervisor.status(id)) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(h.store->log_path("")));
    EXPECT_TRUE(h.supervisor.is_running("a00000000001"));
    EXPECT_FALSE(h.supervisor.is_running("a00000000002"));
    EXPECT_TRUE(h.supervisor.status("a00000000001"));
    // A share connection is left without even a status, so a missing status here does not mean a
    // failed start.
    EXPECT_FALSE(h.supervisor.status("a00000000002"));
    asio::co_spawn(h.runtime.executor(), h.supervisor.stop_all(), asio::use_future).get();
    EXPECT_FALSE(h.supervisor.is_running("a00000000001"));
}

TEST(Supervisor, StartAllWithAnUnreadableListStartsNothing)
{
    Idle h;
    // An empty file is not an empty list: it counts as a read failure, which is handed back to the
    // caller.
    write_file(h.store->connections_path(), "");
    auto started = h.supervisor.start_all();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "read connections.json");
    // The failure reaches the caller through the return value alone, with no notification.
    EXPECT_EQ(*h.notes, 0);
}
