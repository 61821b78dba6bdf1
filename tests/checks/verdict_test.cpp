// check_db_port: the verdicts and their texts, over fixture servers and the real MariaDB and
// PostgreSQL that scripts/test-databases starts.

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "checks/verdict.hpp"
#include "loopback_server.hpp"
#include "test_helpers.hpp"
#include "wire_answers.hpp"

using namespace kavel;
using namespace std::chrono_literals;
namespace fx = kavel::fixtures;
using fx::LoopbackServer;
using kavel::test::env_port;

namespace {

// Short reads for the cases where silence is the point; answers come long before them.
ProbeTimings quick()
{
    ProbeTimings t;
    // The expected engine's probe and those of the other engines have separate time-outs, each
    // with a local and a tunnel value. All are shortened, because a silent server can make each
    // probe in turn run out its time.
    t.first_read_local = t.first_read_tunnel = 400ms;
    t.other_read_local = t.other_read_tunnel = 400ms;
    t.tcp_tunnel_read = 400ms;
    return t;
}

// A MySQL 8.0.36 server: greets every connection at once.
LoopbackServer::Handler mysql_8()
{
    // The handler serves each connection anew, which matters because check_db_port connects again
    // for every engine it tries. The greeting goes out without reading, so a probe for another
    // engine receives it as a wrong answer.
    return [](int fd, LoopbackServer& s) {
        fx::send_bytes(fd, fx::mysql_packet(fx::mysql_greeting("8.0.36")));
        s.wait_until_closed(fd);
    };
}

LoopbackServer::Handler silent()
{
    return [](int fd, LoopbackServer& s) { s.wait_until_closed(fd); };
}

// The server's own version text, asked through its Unix socket with the mariadb client.
std::string mariadb_version_text(const char* socket)
{
    // -N drops the column heading and -B the table drawing, so the output is the bare version
    // text. --no-defaults keeps option files out and has to come first among the options.
    const std::string command = std::string("mariadb --no-defaults -u root -N -B --socket='") + socket
        + "' -e 'SELECT VERSION()' 2>/dev/null";
    // Stays empty when the client cannot be started or prints nothing; the comparison in the
    // caller then fails and shows the empty text.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    // The client ends its output with a line break, which would otherwise become part of a version
    // without a '-' suffix.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

TEST(Verdict, AnotherEngineFoundLocallyAndThroughTheTunnel)
{
    LoopbackServer server(mysql_8());
    const uint16_t port = server.port();
    // SQL Server is expected but MySQL greets. On this PC that is a mistake in the settings, so
    // the verdict is not ok and the text says what to change.
    const auto local = check_db_port(DbKind::SqlServer, port, false, quick());
    // The comparison covers the whole verdict, so fields not named here must be unset: the product
    // appears in the problem text only, not in its own field.
    EXPECT_EQ(local,
        (DbVerdict { .ok = false,
            .problem = "Port " + std::to_string(port)
                + " answers, but it is MySQL 8.0.36, not SQL Server. In Tovrin Kavel, set this server's database to "
                  "MySQL / MariaDB, or enter SQL Server's own port.",
            .found = DbKind::MySql }));
    // Through the tunnel the same find is a success: something alive was reached at the far end.
    // The verdict then carries product and version, and found tells the caller that it is another
    // engine than expected.
    const auto tunnel = check_db_port(DbKind::SqlServer, port, true, quick());
    EXPECT_EQ(
        tunnel, (DbVerdict { .ok = true, .product = "MySQL 8.0.36", .version = "8.0.36", .found = DbKind::MySql }));
}

TEST(Verdict, TheOtherEnginesAreTriedInTheirOrder)
{
    // Answers the PostgreSQL SSLRequest only: expected MongoDB, MySQL and SQL Server fail first.
    LoopbackServer server([](int fd, LoopbackServer& s) {
        // The explicit length of 8 is needed because the text starts with zero bytes and would
        // otherwise end up empty. The MongoDB and SQL Server requests start with other bytes and
        // the MySQL probe sends none, so none of the three gets an answer.
        if (s.read_exactly(fd, 8, 2000) == std::string("\x00\x00\x00\x08\x04\xD2\x16\x2F", 8))
            fx::send_bytes(fd, "N");
        s.wait_until_closed(fd);
    });
    const auto verdict = check_db_port(DbKind::MongoDb, server.port(), false, quick());
    EXPECT_EQ(verdict.found, DbKind::Postgres);
    // Each engine gets a connection of its own, so bytes sent for one can't confuse the next. The
    // count also proves that none was tried twice.
    EXPECT_EQ(server.connections(), 4); // MongoDB, then MySQL, SQL Server, PostgreSQL
}

TEST(Verdict, NothingFound)
{
    LoopbackServer server(silent());
    const uint16_t port = server.port();
    const std::string p = std::to_string(port);
    // When no engine is found, the text ends with the reason in brackets. It belongs to the
    // expected engine's own probe, not to those tried after it.
    EXPECT_EQ(check_db_port(DbKind::MongoDb, port, false, quick()),
        DbVerdict { .problem = "Something answers on port " + p + ", but it is not MongoDB (no answer)." });
    EXPECT_EQ(server.connections(), 4);
    // The tunnel text leaves out the port, which is only the near end of the relay, and points to
    // the server PC instead.
    EXPECT_EQ(check_db_port(DbKind::Postgres, port, true, quick()),
        DbVerdict { .problem
            = "The relay connected, but the server's PostgreSQL did not answer (no answer). On the server "
              "PC, Tovrin Kavel Connect shows what to fix; the server may also be switched off." });

    // The same path with a different reason: each probe ends because the connection closes, so the
    // text says "it hung up" instead of "no answer".
    LoopbackServer closing([](int, LoopbackServer&) {});
    EXPECT_EQ(check_db_port(DbKind::MySql, closing.port(), false, quick()),
        DbVerdict { .problem = "Something answers on port " + std::to_string(closing.port())
                + ", but it is not MySQL / MariaDB (it hung up)." });
}

TEST(Verdict, Tcp)
{
    LoopbackServer silent_server(silent());
    // Locally the check ends once the connection stands, and nothing is sent. ok is the only field
    // set, as TCP names no product.
    EXPECT_EQ(check_db_port(DbKind::Tcp, silent_server.port(), false, quick()), DbVerdict { .ok = true });
    EXPECT_EQ(silent_server.received(), "");
    EXPECT_EQ(check_db_port(DbKind::Tcp, silent_server.port(), true, quick()), DbVerdict { .ok = true });

    LoopbackServer closing([](int, LoopbackServer&) {});
    // Through the tunnel a connect proves only that the relay accepts connections. A close right
    // after it means that the program behind the relay was not reached, so this is a problem.
    EXPECT_EQ(check_db_port(DbKind::Tcp, closing.port(), true, quick()),
        DbVerdict { .problem
            = "The relay connected, but the program on the server did not answer (it hung up). On the "
              "server PC, Tovrin Kavel Connect shows what to fix; the server may also be switched off." });
    EXPECT_EQ(closing.connections(), 1); // no other engine is tried for "tcp"
}

TEST(Verdict, NothingListening)
{
    const uint16_t port = fx::unused_port();
    const std::string p = std::to_string(port);
    // The default timings will do here, because loopback refuses a connection to a closed port at
    // once and no read is ever started.
    EXPECT_EQ(check_db_port(DbKind::SqlServer, port, false),
        DbVerdict { .problem = "Nothing answers on port " + p + " on this PC." });
    EXPECT_EQ(check_db_port(DbKind::Tcp, port, false),
        DbVerdict { .problem = "Nothing answers on port " + p + " on this PC. Start the program, or check its port." });
    // With the tunnel flag the port is the near end of the connection, so a refusal is reported as
    // a connection that is not running here, not as a missing database.
    EXPECT_EQ(check_db_port(DbKind::MySql, port, true),
        DbVerdict { .problem = "The connection is not running on this PC. Try Retry now." });
    // Port 0 can't be connected to; it must give the ordinary text rather than an error of its
    // own.
    EXPECT_EQ(
        check_db_port(DbKind::Postgres, 0, false), DbVerdict { .problem = "Nothing answers on port 0 on this PC." });
}

TEST(Verdict, TurnedAwayIsReportedWithTheServersTextAndNothingElseIsTried)
{
    LoopbackServer server([](int fd, LoopbackServer&) {
        fx::send_bytes(
            fd, fx::mysql_packet(fx::mysql_error(1130, std::nullopt, "Host '127.0.0.1' is not allowed to connect")));
    });
    const std::string p = std::to_string(server.port());
    EXPECT_EQ(check_db_port(DbKind::MySql, server.port(), false, quick()),
        DbVerdict { .problem = "MySQL / MariaDB answers on port " + p
                + ", but turns connections away: Host '127.0.0.1' is not allowed to connect" });
    // The error packet has already identified MySQL, so looking for another engine would be
    // pointless; one connection proves that the search was skipped.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(check_db_port(DbKind::MySql, server.port(), true, quick()),
        DbVerdict { .problem
            = "The server's MySQL / MariaDB answered, but turned the connection away: Host '127.0.0.1' is "
              "not allowed to connect" });

    // Met while looking for another engine, a turned-away MySQL does not count as found.
    EXPECT_EQ(check_db_port(DbKind::Postgres, server.port(), false, quick()),
        DbVerdict { .problem = "Something answers on port " + p + ", but it is not PostgreSQL (not its answer)." });
}

TEST(Verdict, Json)
{
    // write_compact returns a result that may hold an error; value() then throws, and the test
    // fails instead of comparing wrong text.
    auto text = [](const json::Value& v) { return json::write_compact(v).value(); };
    // All five keys are written even when they have no value; unset fields become null, so a
    // reader can rely on their presence and order.
    EXPECT_EQ(text(db_verdict_json(DbVerdict { .ok = true })),
        R"({"ok":true,"product":null,"version":null,"problem":null,"found":null})");
    EXPECT_EQ(text(db_verdict_json(
                  DbVerdict { .ok = true, .product = "MySQL 8.0.36", .version = "8.0.36", .found = DbKind::MySql })),
        R"({"ok":true,"product":"MySQL 8.0.36","version":"8.0.36","problem":null,"found":"mysql"})");
    EXPECT_EQ(text(db_verdict_json(DbVerdict { .problem = "Port \"1\" → é" })),
        R"({"ok":false,"product":null,"version":null,"problem":"Port \"1\" → é","found":null})");
    // No verdict at all is a plain null, not an object full of nulls.
    EXPECT_EQ(text(db_verdict_json(std::optional<DbVerdict> {})), "null");
    // 1741064767 seconds is 2025-03-04 05:06:07 UTC, and 250,000,000 ns becomes ".250". The time
    // is added as "at" after the keys of the verdict.
    const DbCheck check { DbVerdict { .ok = true, .product = "PostgreSQL" }, UtcTime { 1741064767, 250'000'000 } };
    EXPECT_EQ(text(db_check_json(check)),
        R"({"ok":true,"product":"PostgreSQL","version":null,"problem":null,"found":null,"at":"2025-03-04T05:06:07.250Z"})");
}

TEST(RealDatabases, MariaDbAnswersTheMySqlProbe)
{
    const auto port = env_port("KAVEL_TEST_MYSQL_PORT");
    if (!port)
        GTEST_SKIP() << "KAVEL_TEST_MYSQL_PORT is not set: run through scripts/test-databases (make test does)";
    const auto verdict = check_db_port(DbKind::MySql, *port, false);
    ASSERT_TRUE(verdict.ok) << verdict.problem.value_or("");
    ASSERT_TRUE(verdict.version.has_value());
    // Accepts major versions 10 to 19 with three number groups, so the test survives an update of
    // the installed MariaDB.
    EXPECT_TRUE(std::regex_match(*verdict.version, std::regex(R"(1\d\.\d+\.\d+)"))) << *verdict.version;
    EXPECT_EQ(verdict.product, "MariaDB " + *verdict.version);
    if (const char* socket = std::getenv("KAVEL_TEST_MYSQL_SOCKET")) {
        // The probe reads what the server says of itself, e.g. 10.11.19-MariaDB-0+deb12u1.
        const std::string real = mariadb_version_text(socket);
        // Cuts the server's text at the first '-', so 10.11.19-MariaDB-0+deb12u1 is compared as
        // 10.11.19. Without a '-', find() returns npos and substr() keeps the whole text.
        EXPECT_EQ(real.substr(0, real.find('-')), *verdict.version) << real;
    }
    // When the expected engine answers, the tunnel flag makes no difference to the verdict.
    EXPECT_EQ(check_db_port(DbKind::MySql, *port, true), verdict);

    // Expected SQL Server there: the MariaDB is found instead.
    const auto other = check_db_port(DbKind::SqlServer, *port, false);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.found, DbKind::MySql);
    EXPECT_NE(
        other.problem.value_or("").find("it is MariaDB " + *verdict.version + ", not SQL Server"), std::string::npos)
        << other.problem.value_or("");
}

TEST(RealDatabases, PostgresAnswersTheSslRequest)
{
    const auto port = env_port("KAVEL_TEST_POSTGRES_PORT");
    if (!port)
        GTEST_SKIP() << "KAVEL_TEST_POSTGRES_PORT is not set: run through scripts/test-databases (make test does)";
    EXPECT_EQ(check_db_port(DbKind::Postgres, *port, false), (DbVerdict { .ok = true, .product = "PostgreSQL" }));
    // A PostgreSQL server waits for the client to speak, so the MySQL probe runs out its time
    // here; quick() keeps that wait at 400 ms.
    const auto through = check_db_port(DbKind::MySql, *port, true, quick());
    EXPECT_EQ(through, (DbVerdict { .ok = true, .product = "PostgreSQL", .found = DbKind::Postgres }));
}
