// The client connection test: its own rules (taking over the engine found through the tunnel, the
// change rule, which connections the periodic test visits), and Core::check_client and
// watch_clients on a Core whose tunnels are the fake frpc, with a real MariaDB or the SQL
// Server fixture listening on the connection's local port.

#include <memory>

#include <gtest/gtest.h>

#include "connections/store.hpp"
#include "core/client_watch.hpp"
#include "core_harness.hpp"
#include "loopback_server.hpp"
#include "real_frp.hpp"
#include "runtime/runtime.hpp"
#include "test_files.hpp"
#include "tunnels/classify.hpp"
#include "tunnels/supervisor.hpp"
#include "wire_answers.hpp"

using namespace kavel;
using namespace kavel::test;
namespace fx = kavel::fixtures;
using fx::LoopbackServer;

namespace {

Connection client_at(std::string id, uint16_t port, DbKind db = DbKind::SqlServer)
{
    return client(std::move(id), port, db, relay_server);
}

// SQL Server 2022: answers a PRELOGIN packet (type 12 hexadecimal, 47 bytes from the probe) and
// hangs up on anything else.
LoopbackServer::Handler sql_server_2022()
{
    return [](int fd, LoopbackServer& s) {
        const std::string first = s.read_exactly(fd, 1);
        if (first != "\x12")
            return;
        s.read_exactly(fd, 46);
        fx::send_bytes(fd, fx::tds_packet(fx::prelogin_payload(fx::bytes({ 0x10, 0x00, 0x07, 0xD0, 0, 0 }))));
        s.wait_until_closed(fd);
    };
}

// A program that says hello to every connection: the "tcp" probe through the tunnel passes at once.
LoopbackServer::Handler greeter()
{
    return [](int fd, LoopbackServer& s) {
        fx::send_bytes(fd, "hello\n");
        s.wait_until_closed(fd);
    };
}

DbCheck check_of(Harness& h, const std::string& id)
{
    auto checked = run_sync(h.runtime, h.core.check_client(id));
    if (!checked)
        throw std::runtime_error(checked.error().text());
    return *checked;
}

} // namespace

TEST(ClientCheckRules, AdoptedEngineAndServerAddress)
{
    const Connection sql = adopt_engine(client_at("a1", 14330, DbKind::MySql), DbKind::SqlServer);
    EXPECT_EQ(sql.kind, Kind(DatabaseKind { 14330, DbKind::SqlServer }));
    EXPECT_EQ(sql.server, "127.0.0.1,14330");
    const Connection mysql = adopt_engine(client_at("a1", 3307), DbKind::MySql);
    EXPECT_EQ(mysql.kind, Kind(DatabaseKind { 3307, DbKind::MySql }));
    EXPECT_EQ(mysql.server, "127.0.0.1:3307");
    EXPECT_EQ(mysql.customer_name, "Customer");
    EXPECT_EQ(mysql.created_at, (UtcTime { 1'700'000'000, 0 }));
    EXPECT_EQ(adopt_engine(client_at("a1", 5432), DbKind::Postgres).server, "127.0.0.1:5432");
}

TEST(ClientCheckRules, ChangeIgnoresTheTime)
{
    const DbCheck first { DbVerdict { .ok = true, .product = "MariaDB 10.11.6", .version = "10.11.6" },
        UtcTime { 10, 0 } };
    DbCheck later = first;
    later.at = UtcTime { 20, 5 };
    EXPECT_TRUE(check_changed(std::nullopt, first));
    EXPECT_FALSE(check_changed(first, later));
    for (auto change : std::vector<void (*)(DbVerdict&)> {
             [](DbVerdict& v) { v.ok = false; },
             [](DbVerdict& v) { v.product.reset(); },
             [](DbVerdict& v) { v.version = "10.11.7"; },
             [](DbVerdict& v) { v.problem = "p"; },
             [](DbVerdict& v) { v.found = DbKind::MySql; },
         }) {
        DbCheck other = later;
        change(other.verdict);
        EXPECT_TRUE(check_changed(first, other));
    }
}

TEST(ClientCheckRules, ConnectedClientsInFileOrder)
{
    fx::TempDir dir;
    Runtime runtime(1, 1);
    Supervisor supervisor("fake-frpc-unused", std::make_shared<ConnectionStore>(dir.path()), Notifier {}, runtime);
    const std::vector<Connection> list { client_at("c00000000005", 1), share("5a0000000001"),
        client_at("c00000000001", 2), client_at("c00000000002", 3), client_at("c00000000003", 4),
        client_at("c00000000004", 5), client_at("c00000000000", 6) };
    supervisor.set_status("c00000000005", ConnectionState::Connected, std::nullopt);
    supervisor.set_status("5a0000000001", ConnectionState::Connected, std::nullopt);
    supervisor.set_status("c00000000001", ConnectionState::Connecting, std::nullopt);
    supervisor.set_status("c00000000002", ConnectionState::CutOff, "cut off");
    supervisor.set_status("c00000000003", ConnectionState::Error, "broken");
    supervisor.set_status("c00000000000", ConnectionState::Connected, "note");
    // c4 has no status at all.
    EXPECT_EQ(connected_client_ids(list, supervisor), (std::vector<std::string> { "c00000000005", "c00000000000" }));
    EXPECT_TRUE(connected_client_ids({}, supervisor).empty());
}

TEST(ClientCheck, MariaDbBehindASqlServerConnectionIsAdoptedAndSaved)
{
    const auto port = env_port("KAVEL_TEST_MYSQL_PORT");
    if (!port)
        GTEST_SKIP() << "KAVEL_TEST_MYSQL_PORT is not set: run through scripts/test-databases (make test does)";
    Harness h(check_timings());
    const Connection stored = client_at("c00000000001", *port, DbKind::SqlServer);
    h.add_client(stored, "pid " + (h.dir.path() / "pids").string() + "\n" + visitor_up_script);
    h.connect(stored);
    const int before = h.notes->load();

    const DbCheck adopted = check_of(h, "c00000000001");
    EXPECT_TRUE(adopted.verdict.ok);
    EXPECT_EQ(adopted.verdict.found, DbKind::MySql);
    ASSERT_TRUE(adopted.verdict.version);
    EXPECT_EQ(adopted.verdict.product, "MariaDB " + *adopted.verdict.version);
    EXPECT_FALSE(adopted.verdict.problem);
    EXPECT_EQ(h.notes->load(), before + 1);
    const auto saved = h.stored("c00000000001");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->kind, Kind(DatabaseKind { *port, DbKind::MySql }));
    EXPECT_EQ(saved->server, "127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(saved->customer_name, stored.customer_name);
    EXPECT_EQ(saved->created_at, stored.created_at);
    EXPECT_EQ(h.store().load().value().size(), 1u);

    // Probed as MySQL now: nothing else was found, which is a change and tells the page again.
    const DbCheck direct = check_of(h, "c00000000001");
    EXPECT_EQ(direct.verdict,
        (DbVerdict { .ok = true, .product = adopted.verdict.product, .version = adopted.verdict.version }));
    EXPECT_EQ(h.notes->load(), before + 2);
    EXPECT_EQ(h.stored("c00000000001")->server, "127.0.0.1:" + std::to_string(*port));

    // The tunnel was left running as it was: one frpc, never restarted.
    EXPECT_TRUE(h.core.supervisor().is_running("c00000000001"));
    EXPECT_TRUE(h.state_is("c00000000001", ConnectionState::Connected));
    EXPECT_EQ(fx::read_file(h.dir.path() / "pids").find('\n'), fx::read_file(h.dir.path() / "pids").size() - 1);
}

TEST(ClientCheck, RefusedTunnelIsTriedThroughItsPortUntilTheFarSideIsBackThenConnected)
{
    Timings timings = check_timings();
    timings.tunnel_retry = 200ms;
    Harness h(timings);
    const uint16_t port = closed_port();
    const uint16_t far = closed_port();
    const Connection stored = client_at("c8", port, DbKind::Tcp);
    h.add_client(stored, "forward " + std::to_string(port) + " " + std::to_string(far) + "\n" + visitor_up_script);
    h.connect(stored);

    // A program connects while nothing is at the far side: dropped, and frpc's warning says why.
    EXPECT_EQ(frp::first_bytes(port), "");
    ASSERT_TRUE(
        eventually([&] { return h.status_is("c8", ConnectionState::Error, std::string(server_gone_message)); }));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(h.status_is("c8", ConnectionState::Error, std::string(server_gone_message)));

    // The far side is back (a silent program): a try through the port finds it.
    frp::HeldPort back(far);
    EXPECT_TRUE(eventually([&] { return h.status_is("c8", ConnectionState::Connected, std::nullopt); }));
}

TEST(ClientCheck, SqlServerBehindAnotherKindIsSavedWithAComma)
{
    LoopbackServer sql(sql_server_2022());
    Harness h(check_timings());
    const Connection stored = client_at("c00000000001", sql.port(), DbKind::Postgres);
    h.add_client(stored);
    h.connect(stored);

    const DbCheck adopted = check_of(h, "c00000000001");
    EXPECT_EQ(adopted.verdict,
        (DbVerdict { .ok = true, .product = "SQL Server 2022", .version = "16.0.2000", .found = DbKind::SqlServer }));
    const auto saved = h.stored("c00000000001");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->kind, Kind(DatabaseKind { sql.port(), DbKind::SqlServer }));
    EXPECT_EQ(saved->server, "127.0.0.1," + std::to_string(sql.port()));
    EXPECT_EQ(check_of(h, "c00000000001").verdict,
        (DbVerdict { .ok = true, .product = "SQL Server 2022", .version = "16.0.2000" }));
}

// One connected client connection among others in every state the periodic test passes over: only
// its port is ever probed, pass after pass.
TEST(WatchClients, TestsOnlyConnectedClientConnections)
{
    Harness h(check_timings());
    struct Entry {
        std::string id;
        std::string frpc; // empty: never started
        std::optional<ConnectionState> state;
        std::unique_ptr<LoopbackServer> server = std::make_unique<LoopbackServer>(greeter());
    };
    std::vector<Entry> entries;
    entries.push_back({ "ee0000000002", "hang\n", ConnectionState::Connecting });
    entries.push_back(
        { "ee0000000003", frpc_saying("remote database access for this PC is off"), ConnectionState::CutOff });
    entries.push_back(
        { "ee0000000004", frpc_saying("connect to server error: dial tcp: i/o timeout"), ConnectionState::Error });
    entries.push_back({ "ee0000000005", "", std::nullopt });
    entries.push_back({ "ee0000000001", visitor_up_script, ConnectionState::Connected });
    for (auto& e : entries) {
        const Connection c = client_at(e.id, e.server->port(), DbKind::Tcp);
        h.add_client(c, e.frpc.empty() ? visitor_up_script : e.frpc);
        if (!e.frpc.empty())
            h.core.supervisor().start(c);
    }
    // A connected share, with a listener on the port a client connection would use.
    h.add_share(share("5a0000000009"));
    h.core.supervisor().set_status("5a0000000009", ConnectionState::Connected, std::nullopt);
    for (auto& e : entries) {
        if (e.state) {
            ASSERT_TRUE(eventually([&] { return h.state_is(e.id, *e.state); })) << e.id;
        }
    }

    spawn_detached(h.runtime.executor(), watch_clients(h.core));
    const LoopbackServer& up = *entries.back().server;
    // Each pass probes the connected one once: three passes.
    ASSERT_TRUE(eventually([&] { return up.connections() >= 3; }, 20s));
    const auto check = h.core.db_check("ee0000000001");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->verdict, (DbVerdict { .ok = true }));
    for (auto& e : entries) {
        if (e.id == "ee0000000001")
            continue;
        EXPECT_EQ(e.server->connections(), 0) << e.id;
        EXPECT_FALSE(h.core.db_check(e.id)) << e.id;
        if (e.state) {
            EXPECT_TRUE(h.state_is(e.id, *e.state)) << e.id;
        }
    }
    EXPECT_FALSE(h.core.db_check("5a0000000009"));
}

// The first pass waits its first interval; a connection that comes up later is taken at the next
// pass; an unreadable list makes an empty pass and the loop goes on.
TEST(WatchClients, WaitsThenPicksUpNewConnectionsAndSurvivesABadList)
{
    Timings timings = check_timings();
    timings.watch_first = 600ms;
    timings.watch_pause = 100ms;
    Harness h(timings);
    LoopbackServer first(greeter());
    const Connection a = client_at("aa0000000001", first.port(), DbKind::Tcp);
    h.add_client(a);
    h.connect(a);

    const auto started = std::chrono::steady_clock::now();
    spawn_detached(h.runtime.executor(), watch_clients(h.core));
    ASSERT_TRUE(eventually([&] { return first.connections() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

    const std::string good = fx::read_file(h.store().connections_path());
    h.corrupt_store();
    const int seen = first.connections();
    std::this_thread::sleep_for(3 * (timings.watch_first + timings.watch_pause));
    EXPECT_EQ(first.connections(), seen);

    fx::write_file(h.store().connections_path(), good);
    LoopbackServer second(greeter());
    const Connection b = client_at("bb0000000001", second.port(), DbKind::Tcp);
    h.add_client(b);
    h.connect(b);
    EXPECT_TRUE(eventually([&] { return h.core.db_check("bb0000000001") && first.connections() > seen; }));
    EXPECT_GE(second.connections(), 1);
}
