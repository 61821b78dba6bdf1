// The command check_database on a Core whose client connection has no tunnel running: its answer,
// what it stores and notifies, the refusals, and the store's error when the list cannot be read.

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/check_database.hpp"
#include "core_harness.hpp"
#include "loopback_server.hpp"

using namespace kavel;
using namespace kavel::test;
namespace fx = kavel::fixtures;
using namespace std::chrono_literals;

namespace {

const std::string kNotRunning = "The connection is not running on this PC. Try Retry now.";

} // namespace

TEST(CheckDatabase, NotRunningIsStoredAnsweredAndNotifiedOnce)
{
    Harness h(check_timings());
    const uint16_t port = fx::unused_port();
    h.add_client(client("c00000000001", port, DbKind::MySql, relay_server));

    auto answered = run_sync(h.runtime, check_database(h.core, "c00000000001"));
    ASSERT_TRUE(answered) << error_text(answered);
    const std::string text = json::write_compact(*answered).value();
    const std::regex shape(
        R"(\{"ok":false,"product":null,"version":null,"problem":"The connection is not running on this PC\. Try Retry now\.","found":null,"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    const auto first = h.core.db_check("c00000000001");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->verdict, (DbVerdict { .ok = false, .problem = kNotRunning }));
    EXPECT_EQ(h.notes->load(), 1);

    // The same verdict again: the time is replaced, the page is not told.
    std::this_thread::sleep_for(20ms);
    auto checked = run_sync(h.runtime, h.core.check_client("c00000000001"));
    ASSERT_TRUE(checked) << checked.error().text();
    const DbCheck second = *checked;
    EXPECT_EQ(second.verdict, first->verdict);
    EXPECT_EQ(h.core.db_check("c00000000001")->at, second.at);
    EXPECT_NE(second.at, first->at);
    EXPECT_EQ(h.notes->load(), 1);
    // Nothing about the connection itself changed.
    EXPECT_EQ(h.stored("c00000000001")->kind, Kind(DatabaseKind { port, DbKind::MySql }));
}

TEST(CheckDatabase, Refusals)
{
    Harness h(check_timings());
    h.add_client(client("c00000000001", fx::unused_port(), DbKind::SqlServer, relay_server));
    h.add_share(share("5a0000000001"));
    struct Case {
        std::string id, text;
    };
    const Case cases[] = {
        { "nope", "Connection not found." },
        // Ids are compared byte for byte.
        { "C1", "Connection not found." },
        { "c1 ", "Connection not found." },
        { "5a0000000001", "Only a client connection can be tested." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(run_sync(h.runtime, check_database(h.core, c.id))), c.text) << c.id;
    EXPECT_FALSE(h.core.db_check("5a0000000001"));
    EXPECT_FALSE(h.core.db_check("nope"));

    h.corrupt_store();
    EXPECT_EQ(error_text(run_sync(h.runtime, check_database(h.core, "c00000000001"))), "read connections.json");
    EXPECT_EQ(h.notes->load(), 0);
}
