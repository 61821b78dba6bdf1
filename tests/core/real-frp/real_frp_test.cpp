// Real tunnels: the real frpc run by Core against a real frps with a token on loopback, with the
// fake relay handing out real stcp configurations, and the test MariaDB reached through the
// client's port. Each Harness is one PC: its own data folder, fake relay and Core.

#include <gtest/gtest.h>

#include <memory>

#include "commands/add.hpp"
#include "core_harness.hpp"
#include "real_frp.hpp"
#include "tunnels/classify.hpp"

namespace kavel::test {
namespace {

using namespace frp;

// Sent by add_client as the code to redeem; the fake relay answers its activate path with whatever
// redeemed() built.
constexpr std::string_view client_code = "TR-ABCD-EFGH-JK23";
// The token frps is started with, and the default token in the configurations handed out. A test
// that passes another value to share_database or add_client gets a login that frps refuses.
constexpr std::string_view relay_token = "relay-token";

std::string redeemed(uint16_t bind_port, const std::string& config)
{
    json::Value value = json::Value::object();
    value["customerName"] = "Acme";
    value["pcName"] = "SERVER-PC";
    value["visitor"] = json::Value::object({ { "bindPort", bind_port }, { "config", config } });
    value["server"] = "127.0.0.1:" + std::to_string(bind_port);
    value["dbKind"] = "mysql";
    return value.dump();
}

// The tests' usual short waits, and a refused tunnel tried again after a moment.
Timings real_timings()
{
    Timings t = short_timings();
    t.tunnel_retry = 300ms;
    return t;
}

// One frps per test with any number of PCs around it. Tests call new_pc, then share_database or
// add_client, and wait with reaches before they look at the port, because both sides come up
// asynchronously.
class RealTunnels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!frp_dir())
            GTEST_SKIP() << frp_skip_line;
        if (!env_port("KAVEL_TEST_MYSQL_PORT"))
            GTEST_SKIP() << "KAVEL_TEST_MYSQL_PORT is not set: run through scripts/test-databases (make test does)";
    }

    void SetUp() override
    {
        // Checked again for each test because the lines below dereference both optionals.
        // GTEST_SKIP returns from SetUp, and TearDown then finds pcs empty.
        if (!frp_dir() || !env_port("KAVEL_TEST_MYSQL_PORT"))
            GTEST_SKIP();
        binaries = *frp_dir();
        mariadb = *env_port("KAVEL_TEST_MYSQL_PORT");
        // Built here rather than with the fixture, since the binaries' folder is known only once
        // the skip check has passed; hence the optional member.
        frps.emplace(binaries, place.path(), closed_port(), std::string(relay_token));
    }

    void TearDown() override
    {
        // stop_all is a task that needs running workers, so it has to finish before the Harness
        // destructor stops the runtime. frps is still up at this point.
        for (auto& pc : pcs)
            run_sync(pc->runtime, pc->core.stop_all());
    }

    Harness& new_pc()
    {
        // Held by unique_ptr so that the reference returned for one PC stays valid when a later
        // call makes the vector grow.
        pcs.push_back(std::make_unique<Harness>(real_timings(), std::nullopt, std::string(), binaries / "frpc"));
        return *pcs.back();
    }

    // Shares the test MariaDB from `pc` under the proxy name `name`; the relay hands out the frpc
    // configuration with `token`.
    Connection share_database(
        Harness& pc, std::string id, std::string_view name = "db", std::string_view token = relay_token)
    {
        // The answer is in place before the start below. The share is stored with an empty
        // configuration, so what its frpc runs comes from this answer.
        pc.relay.answer(
            "/api/link/config", fake::record(link_answer(share_config(frps->port(), token, name, mariadb), "1")));
        Connection connection = share(std::move(id));
        pc.add_share(connection, "");
        pc.core.start(connection);
        return connection;
    }

    // Redeems a client code on `pc` for a visitor on `port`, as the client form does.
    std::string add_client(
        Harness& pc, uint16_t port, std::string_view name = "db", std::string_view token = relay_token)
    {
        // One port goes into three places: the answer's bindPort, the visitor configuration and
        // the add_database call. They have to agree, or the test would connect to a port that frpc
        // doesn't listen on.
        pc.relay.answer(
            "/api/remote/activate", fake::record(redeemed(port, visitor_config(frps->port(), token, name, port))));
        auto added = run_sync(pc.runtime, add_database(pc.core, std::string(client_code), port));
        if (!added)
            throw std::runtime_error(added.error().text());
        return (*added)["id"].get<std::string>();
    }

    // Waits for the status, up to `limit`; on failure says what the status and frpc's log were.
    ::testing::AssertionResult reaches(Harness& pc, std::string_view id, ConnectionState state,
        std::optional<std::string> message, std::chrono::milliseconds limit = 30s)
    {
        // State and message must both match, and std::nullopt means that no message may be set.
        // The wait ends at the first match, so a status that already holds passes at once.
        if (eventually([&] { return pc.status_is(id, state, message); }, limit))
            return ::testing::AssertionSuccess();
        // Read afresh after the wait, so the text can show a newer status than the last one
        // compared.
        const auto status = pc.core.supervisor().status(id);
        return ::testing::AssertionFailure()
            << "status " << (status ? connection_state_text(status->state) : "none") << " / "
            << (status && status->message ? *status->message : "no message") << "\nfrpc's log:\n"
            << read_file(pc.store().log_path(std::string(id))) << "frps:\n"
            << frps->output();
    }

    // A database tool connecting through `port` is greeted by MariaDB; on failure says what came
    // instead (as hex) and what the client's frpc, each share's frpc and frps wrote.
    ::testing::AssertionResult greets(Harness& client, std::string_view id, uint16_t port)
    {
        const std::string got = first_bytes(port);
        if (is_mariadb_greeting(got))
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        failure << "port " << port << " gave " << got.size() << " bytes:";
        // Taken as unsigned char so that a byte such as 0xff is the number 255 and prints as ff.
        for (unsigned char c : got)
            failure << fmt::format(" {:02x}", c);
        failure << "\nthe client's frpc:\n" << read_file(client.store().log_path(std::string(id)));
        // The client's own log is already in the text, so its Harness is passed over, as is a PC
        // whose store can't be loaded.
        for (auto& pc : pcs)
            if (auto stored = pc->store().load(); stored && pc.get() != &client)
                for (const Connection& c : *stored)
                    failure << c.id << "'s frpc:\n" << read_file(pc->store().log_path(c.id));
        return failure << "frps:\n" << frps->output();
    }

    // Members are destroyed in reverse order: the PCs first, then frps, and the temporary folder
    // that frps was given last. Keep this order when adding members.
    TempDir place;
    std::filesystem::path binaries;
    uint16_t mariadb = 0;
    std::optional<Frps> frps;
    std::vector<std::unique_ptr<Harness>> pcs;
};

TEST_F(RealTunnels, BothSidesUpCarryTheDatabaseGreetingAndTheCheckNamesMariaDB)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000001");
    // The share is up before the client is added, so the visitor has a proxy to reach from its
    // first attempt.
    ASSERT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt));

    Harness& client = new_pc();
    const uint16_t port = closed_port();
    const std::string id = add_client(client, port);
    ASSERT_TRUE(reaches(client, id, ConnectionState::Connected, std::nullopt));
    EXPECT_TRUE(is_mariadb_greeting(first_bytes(port)));

    auto check = run_sync(client.runtime, client.core.check_client(id));
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_TRUE(check->verdict.ok) << check->verdict.problem.value_or("");
    EXPECT_NE(check->verdict.product.value_or("").find("MariaDB"), std::string::npos);
    // The log holds frpc's records without their colour codes.
    EXPECT_EQ(read_file(client.store().log_path(id)).find('\x1b'), std::string::npos);
}

TEST_F(RealTunnels, RelayServerStoppedAndStartedAgainIsUnreachableThenHealsByItself)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000002");
    Harness& client = new_pc();
    const uint16_t port = closed_port();
    const std::string id = add_client(client, port);
    ASSERT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt));
    ASSERT_TRUE(reaches(client, id, ConnectionState::Connected, std::nullopt));

    frps->stop();
    EXPECT_TRUE(reaches(server, shared.id, ConnectionState::Error, std::string(relay_unreachable_message)));
    EXPECT_TRUE(reaches(client, id, ConnectionState::Error, std::string(relay_unreachable_message)));

    // Both stored configurations name frps->port(), so healing without any change to them depends
    // on frps coming back on the same port.
    frps->start();
    EXPECT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt, 60s));
    EXPECT_TRUE(reaches(client, id, ConnectionState::Connected, std::nullopt, 60s));
    // Tried repeatedly, unlike the single read in the first test, so one dropped connection just
    // after the restart doesn't fail it.
    EXPECT_TRUE(eventually([&] { return is_mariadb_greeting(first_bytes(port)); }));
}

TEST_F(RealTunnels, WrongTokenIsARefusedLoginNotAnUnreachableRelay)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000003", "db", "not-the-token");
    Harness& client = new_pc();
    const std::string id = add_client(client, closed_port(), "db", "not-the-token");
    EXPECT_TRUE(reaches(server, shared.id, ConnectionState::Error, std::string(share_login_refused_message)));
    EXPECT_TRUE(reaches(client, id, ConnectionState::Error, std::string(client_login_refused_message)));
    // frpc gives up on a refused login and is started again ("connecting" without a message at each
    // start): after a restart the same advice comes back, never message C.
    std::this_thread::sleep_for(3s);
    // Polled rather than read once, because this moment can fall into a restart, when the status
    // is "connecting".
    EXPECT_TRUE(reaches(server, shared.id, ConnectionState::Error, std::string(share_login_refused_message)));
    EXPECT_TRUE(reaches(client, id, ConnectionState::Error, std::string(client_login_refused_message)));
}

TEST_F(RealTunnels, ProxyNameTakenByAnotherSharingPcIsNotSharingUntilThatOneStops)
{
    Harness& first = new_pc();
    const Connection first_share = share_database(first, "a00000000004");
    // The first PC must own the name "db" before the second offers it; otherwise either of them
    // could win.
    ASSERT_TRUE(reaches(first, first_share.id, ConnectionState::Connected, std::nullopt));

    Harness& second = new_pc();
    const Connection second_share = share_database(second, "a00000000005");
    EXPECT_TRUE(reaches(second, second_share.id, ConnectionState::Error, std::string(shared_elsewhere_message)));
    EXPECT_TRUE(first.status_is(first_share.id, ConnectionState::Connected, std::nullopt));

    // frpc offers the proxy again every 30 s; once the name is free the second PC shares.
    ASSERT_TRUE(run_sync(first.runtime, first.core.remove(first_share.id)));
    // One 30 s retry interval plus 15 s of margin; the default limit of 30 s could run out just
    // before the retry.
    EXPECT_TRUE(reaches(second, second_share.id, ConnectionState::Connected, std::nullopt, 45s));
}

TEST_F(RealTunnels, ShareGoneWhileTheClientStaysIsNotConnectedAndComesBackByItself)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000006");
    Harness& client = new_pc();
    const uint16_t port = closed_port();
    const std::string id = add_client(client, port);
    ASSERT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt));
    ASSERT_TRUE(reaches(client, id, ConnectionState::Connected, std::nullopt));

    ASSERT_TRUE(run_sync(server.runtime, server.core.remove(shared.id)));
    // Waits for the share's frpc to be gone, since a process still running could carry the next
    // connection to MariaDB.
    ASSERT_TRUE(eventually([&] { return processes_using(server.store().dir()).empty(); }));
    // A database tool that connects now is dropped, and the card stops saying "Connected".
    EXPECT_EQ(first_bytes(port), "");
    EXPECT_TRUE(reaches(client, id, ConnectionState::Error, std::string(server_gone_message)));

    // A new connection id but the same proxy name "db", so the client's unchanged visitor
    // configuration fits the new share.
    const Connection again = share_database(server, "a00000000007");
    ASSERT_TRUE(reaches(server, again.id, ConnectionState::Connected, std::nullopt));
    EXPECT_TRUE(reaches(client, id, ConnectionState::Connected, std::nullopt));
    EXPECT_TRUE(greets(client, id, port));
}

TEST_F(RealTunnels, VisitorPortHeldByAnotherListenerConnectsOnceItIsFreed)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000008");
    ASSERT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt));

    Harness& client = new_pc();
    const uint16_t port = closed_port();
    // Takes the port before the client starts, so frpc's first attempt to bind it fails.
    HeldPort other(port);
    // The local Harness named client hides the helper function of that name, hence the qualified
    // call.
    const Connection connection
        = test::client("b00000000001", port, DbKind::MySql, "127.0.0.1:" + std::to_string(port));
    // Stored and started directly, without redeeming a code, so the port is already held when the
    // visitor is first started.
    client.add_client(connection, visitor_config(frps->port(), relay_token, "db", port));
    client.core.supervisor().start(connection);
    EXPECT_TRUE(reaches(client, connection.id, ConnectionState::Error, port_in_use_message(port)));

    // frpc tries the port again every 10 s.
    other.release();
    // With a try every 10 s, 30 s leaves room for about three.
    EXPECT_TRUE(reaches(client, connection.id, ConnectionState::Connected, std::nullopt, 30s));
    EXPECT_TRUE(greets(client, connection.id, port));
}

TEST_F(RealTunnels, RelayAnswering403CutsTheShareOffAndEndsItsFrpc)
{
    Harness& server = new_pc();
    const Connection shared = share_database(server, "a00000000009");
    ASSERT_TRUE(reaches(server, shared.id, ConnectionState::Connected, std::nullopt));
    // Shows that a process was there, so that finding none at the end proves it was ended.
    ASSERT_FALSE(processes_using(server.store().dir()).empty());

    // Replaces the answer while the share is running. The share has to learn of it by asking
    // again, which short_timings sets to every 300 ms.
    server.relay.answer("/api/link/config", fake::error_answer(403, "link disabled"));
    EXPECT_TRUE(reaches(server, shared.id, ConnectionState::CutOff, std::string(link_disabled_message)));
    EXPECT_TRUE(eventually([&] { return processes_using(server.store().dir()).empty(); }));
}

TEST_F(RealTunnels, ProgramKilledLeavesNoFrpcBehind)
{
    // Declared first and so destroyed last, after the child process that works in this folder.
    TempDir home;
    const std::filesystem::path data = home.path() / "data";
    const uint16_t port = closed_port();
    fake::FakeRelay relay;
    relay.answer(
        "/api/link/config", fake::record(link_answer(share_config(frps->port(), relay_token, "db", mariadb), "1")));
    {
        // The inner scope closes this store before the other process opens the same folder. Both
        // connections have to be saved by then, because the host starts what it finds stored.
        std::filesystem::create_directories(data);
        ConnectionStore store(data);
        ASSERT_TRUE(store.add(share("a0000000000a"), "", "link-secret"));
        ASSERT_TRUE(store.add(test::client("b00000000002", port, DbKind::MySql),
            visitor_config(frps->port(), relay_token, "db", port), std::nullopt));
    }
    Child program(KAVEL_CORE_HOST, { data.string() }, home.path() / "host.out",
        { "KAVEL_CONNECT_FRPC=" + (binaries / "frpc").string(), "KAVEL_URL=" + relay.base_url() });
    // Two stored connections, one share and one client, so two processes are expected.
    ASSERT_TRUE(eventually([&] { return processes_using(data).size() == 2; }));
    // A greeting has passed through both tunnels, so the kill strikes a fully working setup rather
    // than one still starting.
    ASSERT_TRUE(eventually([&] { return is_mariadb_greeting(first_bytes(port)); }));

    // SIGKILL can't be caught: no destructor and no stop_all runs in the host, so the frpc
    // processes must end without its help.
    program.stop(SIGKILL);
    EXPECT_TRUE(eventually([&] { return processes_using(data).empty(); }, 10s));
    // Nothing may still be listening on the visitor's port, or the next start couldn't bind it.
    EXPECT_FALSE(port_accepts(port));
}

} // namespace
} // namespace kavel::test
