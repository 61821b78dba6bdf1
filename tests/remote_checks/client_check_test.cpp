// The client connection test's own rules: taking over the engine found through the tunnel, the
// change rule, and which connections the periodic test visits.

#include <memory>

#include <gtest/gtest.h>

#include "checks/client_check.hpp"
#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "test_files.hpp"
#include "tunnels/supervisor.hpp"

using namespace kavel;
namespace fx = kavel::fixtures;

namespace {

Connection client(std::string id, uint16_t port, DbKind db = DbKind::SqlServer)
{
    return Connection { std::move(id), DatabaseKind { port, db }, "Customer", "PC-1", "relay.example", UtcTime { 1'700'000'000, 0 } };
}

Connection share(std::string id)
{
    return Connection { std::move(id), ShareKind { "link-user" }, "Customer", "PC-1", "relay.example", UtcTime { 1'700'000'000, 0 } };
}

} // namespace

TEST(ClientCheckRules, AdoptedEngineAndServerAddress)
{
    const Connection sql = adopt_engine(client("a1", 14330, DbKind::MySql), DbKind::SqlServer);
    EXPECT_EQ(sql.kind, Kind(DatabaseKind { 14330, DbKind::SqlServer }));
    EXPECT_EQ(sql.server, "127.0.0.1,14330");
    const Connection mysql = adopt_engine(client("a1", 3307), DbKind::MySql);
    EXPECT_EQ(mysql.kind, Kind(DatabaseKind { 3307, DbKind::MySql }));
    EXPECT_EQ(mysql.server, "127.0.0.1:3307");
    EXPECT_EQ(mysql.customer_name, "Customer");
    EXPECT_EQ(mysql.created_at, (UtcTime { 1'700'000'000, 0 }));
    EXPECT_EQ(adopt_engine(client("a1", 5432), DbKind::Postgres).server, "127.0.0.1:5432");
}

TEST(ClientCheckRules, ChangeIgnoresTheTime)
{
    const DbCheck first { DbVerdict { .ok = true, .product = "MariaDB 10.11.6", .version = "10.11.6" }, UtcTime { 10, 0 } };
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
    const std::vector<Connection> list { client("c5", 1), share("s1"), client("c1", 2), client("c2", 3), client("c3", 4),
        client("c4", 5), client("c0", 6) };
    supervisor.set_status("c5", ConnectionState::Connected, std::nullopt);
    supervisor.set_status("s1", ConnectionState::Connected, std::nullopt);
    supervisor.set_status("c1", ConnectionState::Connecting, std::nullopt);
    supervisor.set_status("c2", ConnectionState::CutOff, "cut off");
    supervisor.set_status("c3", ConnectionState::Error, "broken");
    supervisor.set_status("c0", ConnectionState::Connected, "note");
    // c4 has no status at all.
    EXPECT_EQ(connected_client_ids(list, supervisor), (std::vector<std::string> { "c5", "c0" }));
    EXPECT_TRUE(connected_client_ids({}, supervisor).empty());
}
