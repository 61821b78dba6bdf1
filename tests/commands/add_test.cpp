// The add commands against the fake relay: what is checked before anything is sent, what is sent,
// what is stored and started, the replacement of shares of the same link user, and two commands at
// once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "commands/add.hpp"
#include "core/share_link.hpp"
#include "core_harness.hpp"
#include "relay/frpc_config.hpp"
#include "relay/pairing.hpp"
#include "relay/relay.hpp"

namespace kavel {
namespace {

using namespace test;

// The spelling the request bodies are compared with, also when a test types the code in lower
// case, with other separators or without the TR prefix.
constexpr std::string_view code = "TR-ABCD-EFGH-JK23";
constexpr std::string_view remote_path = "/api/remote/activate";
constexpr std::string_view activate_path_ = "/api/activate";

// Builds the relay's answer to a redeemed database code. Without `db` the dbKind key is left out
// entirely, which the command reads as SQL Server. The port goes in unchecked, so a test can make
// the relay answer with 0 or 22.
std::string redeemed(uint16_t bind_port, const std::string& config, std::optional<std::string> db = std::nullopt)
{
    json::Value value = json::Value::object();
    value["customerName"] = "Acme";
    value["pcName"] = "SERVER-PC";
    value["visitor"] = json::Value::object({ { "bindPort", bind_port }, { "config", config } });
    value["server"] = "acme-db.example";
    if (db)
        value["dbKind"] = *db;
    return value.dump();
}

// Builds the relay's answer to an activated share code. `user` decides which stored shares the new
// one replaces, and `secret` is what must end up in the new share's secret file.
std::string activated(const std::string& user, const std::string& secret)
{
    json::Value value = json::Value::object();
    value["customerName"] = "Acme";
    value["hostname"] = "acme.example";
    value["frp"] = json::Value::object({ { "user", user }, { "secret", secret } });
    return value.dump();
}

// A listener on a free loopback port, held for as long as the value lives.
struct HeldPort {
    // Owned by this value and closed in the destructor, so a HeldPort stays a single local and is
    // not copied.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    explicit HeldPort(uint32_t host = INADDR_LOOPBACK)
    {
        // The port stays 0 from this initialisation, so bind lets the kernel pick a free one;
        // getsockname then reads back which one it was.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

// Tells whether a plain bind to the loopback port works right now. SO_REUSEADDR is not set, so a
// socket still listening there makes the bind fail. The probe itself never listens and closes its
// descriptor before returning.
bool can_bind_exclusively(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Fixes the order of the checks: range, then ports of stored connections, then ports held by other
// programs, and the code last. Rows that pair a bad port with "not a code" prove it, because they
// still expect the port's message.
TEST(AddDatabase, PortIsCheckedBeforeTheCode)
{
    Harness h;
    HeldPort held;
    HeldPort everywhere(INADDR_ANY);
    const uint16_t stored = closed_port();
    h.add_client(client("c0", stored), "hang\n");
    struct Case {
        uint16_t port;
        std::string code;
        std::optional<std::string> refusal; // nothing: added
    };
    // 1023 is refused while 1024 and 65535 are added, so both ends of the range belong to it. The
    // row with the code one character short has a good port, which leaves the code as the only
    // reason to refuse. That row is read again after the loop as cases[8], so a row inserted
    // before it shifts the index.
    const Case cases[] = {
        { 0, std::string(code), std::string(port_range_message) },
        { 1023, std::string(code), std::string(port_range_message) },
        { 1023, "not a code", std::string(port_range_message) },
        { stored, std::string(code), port_used_here_message(stored) },
        { stored, "not a code", port_used_here_message(stored) },
        { held.port, std::string(code), port_held_elsewhere_message(held.port) },
        { held.port, "not a code", port_held_elsewhere_message(held.port) },
        { everywhere.port, std::string(code), port_held_elsewhere_message(everywhere.port) },
        { closed_port(), "TR-ABCD-EFGH-JK2", std::string(not_a_code_message) },
        { 1024, std::string(code), std::nullopt },
        { 65535, std::string(code), std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " " << c.code);
        // The harness is shared by all rows and its requests and connections pile up, so each row
        // compares with the counts taken just before its own call.
        const size_t sent = h.relay.requests().size();
        const size_t stored_count = h.store().load()->size();
        // The answer is prepared for refused rows too: a request sent by mistake would then
        // succeed and show up in the counts. It names a fresh port, because the answer's port has
        // to pass the port checks as well; the row for 1024 therefore asks for 1024 but does not
        // store it.
        h.relay.answer(std::string(remote_path), fake::record(redeemed(closed_port(), "hang\n")));
        auto result = run_sync(h.runtime, add_database(h.core, c.code, c.port));
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.refusal);
            EXPECT_EQ(h.relay.requests().size(), sent);
            EXPECT_EQ(h.store().load()->size(), stored_count);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(h.relay.requests().size(), sent + 1);
            // The body is compared as text, so the order of the keys and the absence of blanks are
            // part of what is tested.
            EXPECT_EQ(h.relay.requests().back().body,
                fmt::format(R"({{"bindPort":{},"code":"{}","machine":"{}"}})", c.port, code, host_name()));
        }
    }
    // The bind test left nothing behind on the ports it tried.
    EXPECT_TRUE(can_bind_exclusively(cases[8].port));
}

// Follows one successful add from the typed code through the request and the stored files to the
// running tunnel.
TEST(AddDatabase, StoresAndStartsTheAnswersConnection)
{
    Harness h;
    const uint16_t chosen = closed_port();
    // Kept apart from the chosen port so that the test can tell them apart: the request must carry
    // the chosen one, the store the answered one.
    const uint16_t answered = closed_port();
    // The pid file named here is read at the end to count how often the tunnel program was
    // started, and the visitor line is what lets the connection reach Connected.
    const std::string config = "pid " + h.file("pids").string() + "\ninfo start visitor success\nhang\n";
    h.relay.answer(std::string(remote_path), fake::record(redeemed(answered, config)));

    // Surrounding blanks, the line break, lower case and the dot must all be gone from the
    // request, which carries TR-ABCD-EFGH-JK23.
    auto answer = run_sync(h.runtime, add_database(h.core, "  tr abcd.efgh jk23 \n", chosen));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(h.relay.count(remote_path), 1u);
    EXPECT_EQ(h.relay.requests(remote_path)[0].body,
        fmt::format(R"({{"bindPort":{},"code":"TR-ABCD-EFGH-JK23","machine":"{}"}})", chosen, host_name()));

    // A copy of the list, so the reference to its first element below stays valid for the rest of
    // the test.
    const auto stored = *h.store().load();
    ASSERT_EQ(stored.size(), 1u);
    const Connection& c = stored[0];
    EXPECT_EQ(*answer, connection_json(c));
    // Ids are 12 lower-case hexadecimal digits; they also become part of file names such as
    // frpc-{id}.toml.
    EXPECT_EQ(c.id.size(), 12u);
    EXPECT_EQ(c.id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.id;
    // The port of the answer, not the one chosen; no dbKind in the answer means SQL Server.
    EXPECT_EQ(c.kind, (Kind { DatabaseKind { answered, DbKind::SqlServer } }));
    EXPECT_EQ(c.customer_name, "Acme");
    EXPECT_EQ(c.pc_name, "SERVER-PC");
    EXPECT_EQ(c.server, "acme-db.example");
    EXPECT_EQ(read_file(h.store().config_path(c.id)), config);
    // Only shares have a link secret, so a database connection must not leave a secret file.
    EXPECT_FALSE(std::filesystem::exists(h.store().secret_path(c.id)));
    // Polled rather than read once, so the test does not depend on the tunnel being up by the time
    // the command answers.
    EXPECT_TRUE(eventually([&] { return h.state_is(c.id, ConnectionState::Connected); }));
    EXPECT_EQ(pids_in(h.file("pids")).size(), 1u);
    // A client connection is run by the supervisor alone; the task that fetches link
    // configurations belongs to shares.
    EXPECT_FALSE(h.core.has_task(c.id));
}

// The relay may answer with another port than the one asked for, so the same three checks run
// again on its answer, with messages of their own. A refusal at this point must leave the store as
// it was.
TEST(AddDatabase, PortOfTheAnswerMustPassThePortChecks)
{
    Harness h;
    HeldPort held;
    const uint16_t stored = closed_port();
    h.add_client(client("c0", stored), "hang\n");
    // Good in every row, so a refusal can only come from the port in the answer.
    const uint16_t chosen = closed_port();
    struct Case {
        uint16_t answered;
        std::string refusal;
    };
    const Case cases[] = {
        { 0, answered_port_range_message(0) },
        { 22, answered_port_range_message(22) },
        { 1023, answered_port_range_message(1023) },
        { stored, answered_port_used_here_message(stored) },
        { held.port, answered_port_held_elsewhere_message(held.port) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered);
        h.relay.answer(std::string(remote_path), fake::record(redeemed(c.answered, "hang\n")));
        auto result = run_sync(h.runtime, add_database(h.core, std::string(code), chosen));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.refusal);
        const auto list = *h.store().load();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, "c0");
        // Nothing of a new connection was written or started.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.store().dir()), {}), 2)
            << "only connections.json and frpc-c0.toml";
    }
    // Unlike a bad chosen port, a bad answered port is noticed only after the relay was asked:
    // five rows, five requests.
    EXPECT_EQ(h.relay.count(remote_path), std::size(cases));

    // The answer's port passes when it is free, also when it is not the one chosen.
    const uint16_t other = closed_port();
    h.relay.answer(std::string(remote_path), fake::record(redeemed(other, "hang\n")));
    auto added = run_sync(h.runtime, add_database(h.core, std::string(code), chosen));
    ASSERT_TRUE(added) << added.error().text();
    // New connections go to the end of the list, so the last entry is the one just added, behind
    // c0.
    EXPECT_EQ(std::get<DatabaseKind>(h.store().load()->back().kind).port, other);
}

// Only a configuration of length zero counts as empty. One made of blanks is stored unchanged and
// handed to the supervisor. The rows also cover how the answer's dbKind text maps to DbKind.
TEST(AddDatabase, VisitorConfigOfBlanksIsKeptAndAnEmptyOneRefused)
{
    struct Case {
        std::string config;
        std::optional<std::string> db;
        std::optional<std::string> refusal;
        // Compared only in rows that are added; the refused row leaves the loop before it is read.
        DbKind kind;
    };
    const Case cases[] = {
        { "", std::nullopt, std::string(empty_visitor_message), DbKind::SqlServer },
        { " \n\t ", "postgres", std::nullopt, DbKind::Postgres },
        { "hang\n", "tcp", std::nullopt, DbKind::Tcp },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // A new harness for each row, so the store starts empty and its first entry can only be
        // this row's connection.
        Harness h;
        h.relay.answer(std::string(remote_path), fake::record(redeemed(closed_port(), c.config, c.db)));
        auto result = run_sync(h.runtime, add_database(h.core, std::string(code), closed_port()));
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.refusal);
            EXPECT_TRUE(h.store().load()->empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().text();
        const auto stored = *h.store().load();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(std::get<DatabaseKind>(stored[0].kind).db, c.kind);
        EXPECT_EQ(read_file(h.store().config_path(stored[0].id)), c.config);
        // Asks only that the supervisor has an entry for the connection, not which state it is in,
        // since a configuration of blanks need not come up.
        EXPECT_TRUE(h.core.supervisor().status(stored[0].id));
    }
}

// frpc's own verdict on a configuration, where the real frpc is at hand: true when it would run it.
std::optional<bool> real_frpc_accepts(const std::filesystem::path& file)
{
    // With the variable unset or empty, or no frpc in that directory, the result is empty instead
    // of false, so callers skip the comparison and the tests also run without frpc.
    const char* dir = std::getenv("KAVEL_TEST_FRP_DIR");
    if (!dir || !*dir || !std::filesystem::exists(std::filesystem::path(dir) / "frpc"))
        return std::nullopt;
    // Both paths stand in single quotes for the shell, so neither may contain a single quote
    // itself.
    const auto command = fmt::format("'{}/frpc' verify -c '{}' >/dev/null 2>&1", dir, file.string());
    // Zero means that the shell ran and frpc exited with success; every other value, also a shell
    // that could not start, counts as not accepted.
    return std::system(command.c_str()) == 0;
}

// Configurations from the relay that would make frpc act on this PC beyond the tunnel are refused
// before anything is saved, naming the directive as written; the rest passes byte for byte. Each
// refused one is a configuration that the real frpc would run.
TEST(FrpcConfigurations, DirectivesBeyondTheTunnelAreRefused)
{
    // The rows are put together from these pieces, and their order matters in TOML: a top-level
    // key such as log.to must come before the first table header, so it is placed between `server`
    // and `visitor`. Whole tables such as [webServer] can follow at the end.
    const std::string server = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";
    const std::string visitor = "[[visitors]]\nname = \"db-visitor\"\ntype = \"stcp\"\nserverName = \"db\"\n"
                                "secretKey = \"K\"\nbindAddr = \"127.0.0.1\"\nbindPort = 14333\n";
    // A [proxies.plugin] table appended after this piece belongs to the last [[proxies]] entry,
    // which is why the refusal names proxies[0].plugin.
    const std::string proxy = "[[proxies]]\nname = \"db\"\ntype = \"stcp\"\nsecretKey = \"K\"\n"
                              "localIP = \"127.0.0.1\"\nlocalPort = 1433\n";
    struct Case {
        // Selects the way the configuration arrives: Client goes through add_database, Share
        // through the link configuration that a started share fetches.
        TunnelSide side;
        std::string config;
        std::optional<std::string> directive; // nothing: taken as it is
    };
    const Case cases[] = {
        { TunnelSide::Client, server + visitor + "[webServer]\naddr = \"0.0.0.0\"\nport = 7400\n", "webServer" },
        { TunnelSide::Client, server + visitor + "[WebServer]\nPort = 7400\n", "WebServer" },
        { TunnelSide::Client, server + visitor + "[\"web\u017Ferver\"]\nport = 7400\n", "web\u017Ferver" },
        { TunnelSide::Client, server + "log.to = \"/tmp/kavel-test-bashrc\"\n" + visitor, "log.to" },
        { TunnelSide::Client, server + "[log]\nlevel = \"info\"\nTO = \"/tmp/kavel-test-log\"\n" + visitor, "log.TO" },
        { TunnelSide::Client, server + "includes = [\"/tmp/kavel-test-*.toml\"]\n" + visitor, "includes" },
        { TunnelSide::Client, server + "store.path = \"/tmp/kavel-test-store.json\"\n" + visitor, "store" },
        { TunnelSide::Client, server + "featureGates = { VirtualNet = true }\n" + visitor, "featureGates" },
        { TunnelSide::Client, server + "[auth.tokenSource]\ntype = \"file\"\nfile.path = \"/etc/hostname\"\n" + visitor,
            "auth.tokenSource" },
        { TunnelSide::Client, server + "transport.tls.trustedCaFile = \"/etc/hostname\"\n" + visitor,
            "transport.tls.trustedCaFile" },
        { TunnelSide::Client,
            server + visitor + "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n",
            "proxies" },
        { TunnelSide::Client,
            server + visitor
                + "\n[[visitors]]\nname = \"wide\"\ntype = \"stcp\"\nserverName = \"db\"\n"
                  "secretKey = \"K\"\nbindAddr = \"0.0.0.0\"\nbindPort = 14334\n",
            "visitors[1].bindAddr = \"0.0.0.0\"" },
        { TunnelSide::Client, server + "user = '{{ \"x\" }}'\n" + visitor, "a template action {{ }}" },
        { TunnelSide::Client, "[common]\nserver_addr = 127.0.0.1\nadmin_addr = 0.0.0.0\nadmin_port = 7400\n",
            "a [common] section" },
        { TunnelSide::Share, server + proxy + "[proxies.plugin]\ntype = \"static_file\"\nlocalPath = \"/\"\n",
            "proxies[0].plugin" },
        { TunnelSide::Share,
            server + proxy
                + "\n[[proxies]]\nname = \"sock\"\ntype = \"stcp\"\nsecretKey = \"K\"\n"
                  "plugin.type = \"unix_domain_socket\"\nplugin.unixPath = \"/run/docker.sock\"\n",
            "proxies[1].plugin" },
        { TunnelSide::Share, server + proxy + "[webServer]\nport = 7400\n", "webServer" },
        // What a tunnel needs, with the refused names only inside values and other keys.
        { TunnelSide::Client, server + "user = \"webServer\"\n[log]\nlevel = \"info\"\n" + visitor, std::nullopt },
        { TunnelSide::Share, server + "loginFailExit = false\n" + proxy, std::nullopt },
        // Not TOML: frpc refuses it itself.
        { TunnelSide::Client, "hang\n", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Harness h;
        if (c.directive) {
            // This file has to lie outside the store directory, because the client branch below
            // expects that directory to be empty after a refusal.
            const auto file = h.file("verify.toml");
            write_file(file, c.config);
            if (auto accepts = real_frpc_accepts(file)) {
                EXPECT_TRUE(*accepts) << "the real frpc does not run this configuration at all";
            }
        }
        if (c.side == TunnelSide::Client) {
            h.relay.answer(std::string(remote_path), fake::record(redeemed(closed_port(), c.config)));
            auto result = run_sync(h.runtime, add_database(h.core, std::string(code), closed_port()));
            if (c.directive) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().text(), refused_config_message(*c.directive));
                EXPECT_TRUE(h.store().load()->empty());
                // Stricter than an empty list: not even connections.json or a leftover
                // configuration file may have been written.
                EXPECT_TRUE(std::filesystem::is_empty(h.store().dir()));
            } else {
                ASSERT_TRUE(result) << result.error().text();
                EXPECT_EQ(read_file(h.store().config_path(h.store().load()->at(0).id)), c.config);
            }
            continue;
        }
        // A share does not get its configuration from the command but from its own task, so the
        // share is stored first and then started against a relay that offers this row's
        // configuration.
        RunningShare s(h, "s1");
        h.relay.answer("/api/link/config", fake::record(link_answer(c.config, "1")));
        h.core.start(s.connection());
        if (c.directive) {
            // There is no command result to carry the refusal here, so it shows as the
            // connection's error state, with the text that says the task goes on trying.
            const auto refusal = keeps_trying_message(refused_config_message(*c.directive));
            ASSERT_TRUE(eventually([&] { return h.status_is("s1", ConnectionState::Error, refusal); }))
                << (h.core.supervisor().status("s1") ? h.core.supervisor().status("s1")->message.value_or("") : "");
            // The refused text must not reach the file, which stays as empty as it was, and no
            // tunnel may have been started from it.
            EXPECT_EQ(read_file(h.store().config_path("s1")), "");
            EXPECT_FALSE(h.core.supervisor().is_running("s1"));
        } else {
            // The task fetches and writes the configuration in the background, so the file is
            // polled until it matches byte for byte.
            EXPECT_TRUE(eventually([&] { return read_file(h.store().config_path("s1")) == c.config; }));
        }
    }
}

TEST(AddDatabase, RelayFailureStoresNothing)
{
    struct Case {
        std::string name;
        fake::Answer answer;
        std::string text;
    };
    // A configuration far beyond any real one is not taken, so it never becomes frpc-{id}.toml.
    const std::string huge_config(relay_body_limit, 'x');
    // The configuration alone already has the length of the limit, so the JSON around it pushes
    // the second answer over. Its port plays no part, because the answer is dropped before it is
    // read.
    const Case cases[] = {
        { "refused", fake::error_answer(404, "This code is not known."), "This code is not known." },
        { "answer beyond the limit", fake::record(redeemed(40002, huge_config)),
            "Tovrin Kavel sent an answer this app cannot read: the answer is longer than 16 MiB" },
    };
    for (const Case& c : cases) {
        Harness h;
        h.relay.answer(std::string(remote_path), c.answer);
        auto result = run_sync(h.runtime, add_database(h.core, std::string(code), closed_port()));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
        EXPECT_TRUE(h.store().load()->empty()) << c.name;
        for (const auto& entry : std::filesystem::directory_iterator(h.store().dir()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("frpc-")) << c.name << ": " << entry.path();
    }
}

// Both commands ask for the same port. If they ran side by side, both could pass the port check
// before either had stored anything; taken in turn, the second finds the port in use.
TEST(AddCommands, TwoAtOnceAreTakenOneAfterTheOther)
{
    Harness h;
    const uint16_t port = closed_port();
    // The delay keeps the first command waiting for the relay while the second one is already
    // under way; with an instant answer the two might never overlap.
    h.relay.answer(std::string(remote_path), fake::slow(fake::record(redeemed(port, "hang\n")), 300ms));
    // Each future is ready when its command ends, so the two calls are started without waiting for
    // each other.
    auto first = asio::co_spawn(h.runtime.executor(), add_database(h.core, std::string(code), port), asio::use_future);
    auto second = asio::co_spawn(h.runtime.executor(), add_database(h.core, std::string(code), port), asio::use_future);
    const std::array results { first.get(), second.get() };

    // The later one sees the port that the earlier one stored.
    int added = 0;
    // Which command wins is left open: exactly one must be added, and the other must fail with the
    // message for a port used here.
    for (const auto& result : results) {
        if (result)
            ++added;
        else
            EXPECT_EQ(result.error().text(), port_used_here_message(port));
    }
    EXPECT_EQ(added, 1);
    // The losing command is stopped by its port check, before it sends anything.
    EXPECT_EQ(h.relay.count(remote_path), 1u);
    EXPECT_EQ(h.store().load()->size(), 1u);
}

// Two shares of u1 surround a client and a share of u2, so the test shows that every match goes,
// that the others stay in their order, and that the new share is put at the end.
TEST(AddShare, ReplacesEveryShareOfTheSameLinkUser)
{
    Harness h;
    RunningShare old1(h, "0d0000000001", "u1");
    h.add_client(client("c1", closed_port()), "hang\n");
    RunningShare other(h, "0e0000000001", "u2");
    RunningShare old2(h, "0d0000000002", "u1");
    h.relay.answer("/api/link/config", fake::record(old1.answer("1")));
    // Only the first share of u1 is started. The second is merely stored, so the replacement has
    // to work for a running share and for an idle one.
    h.core.start(old1.connection());
    // Waits for the report as well as the state; otherwise the check that the report is gone could
    // pass simply because there never was one.
    ASSERT_TRUE(eventually(
        [&] { return h.state_is("0d0000000001", ConnectionState::Connected) && h.core.share_report("0d0000000001"); }));
    // Gives the idle share a report too, so that its removal is tested for a share without a task.
    h.core.put_share_report("0d0000000002", ShareReport {});
    // Read before the replacement, so the test knows which processes have to end.
    const auto running = pids_in(old1.pids);

    // From here the relay gives no link configuration, so the new share keeps its empty file.
    h.relay.answer("/api/link/config", fake::error_answer(500, "Down."));
    h.relay.answer(std::string(activate_path_), fake::record(activated("u1", "new-secret")));
    auto answer = run_sync(h.runtime, add_share(h.core, "abcd efgh jk23"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(h.relay.requests(activate_path_).at(0).body,
        fmt::format(R"({{"code":"TR-ABCD-EFGH-JK23","machine":"{}","providers":["frp"]}})", host_name()));

    const auto stored = *h.store().load();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].id, "c1");
    EXPECT_EQ(stored[1].id, "0e0000000001");
    const Connection& added = stored[2];
    EXPECT_EQ(*answer, connection_json(added));
    EXPECT_NE(added.id, "0d0000000001");
    EXPECT_NE(added.id, "0d0000000002");
    EXPECT_EQ(added.kind, (Kind { ShareKind { "u1" } }));
    EXPECT_EQ(added.customer_name, "Acme");
    EXPECT_EQ(added.pc_name, host_name());
    EXPECT_EQ(added.server, "acme.example");
    EXPECT_EQ(h.store().read_link_secret(added.id).value(), "new-secret");
    EXPECT_EQ(read_file(h.store().config_path(added.id)), "");

    // For both old shares everything kept under the id must be gone: task, report, supervisor
    // entry and the configuration, secret and log files.
    for (const std::string id : { "0d0000000001", "0d0000000002" }) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(h.core.has_task(id));
        EXPECT_FALSE(h.core.share_report(id));
        EXPECT_FALSE(h.core.supervisor().status(id));
        for (const auto& path : { h.store().config_path(id), h.store().secret_path(id), h.store().log_path(id) })
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // The processes may take a moment to end after the command has answered, so this is polled.
    EXPECT_TRUE(eventually([&] { return all_gone(running); }));
    EXPECT_TRUE(std::filesystem::exists(h.store().secret_path("0e0000000001")));

    // The new share's task runs with the new secret.
    EXPECT_TRUE(h.core.has_task(added.id));
    ASSERT_TRUE(eventually([&] { return h.status_is(added.id, ConnectionState::Error, "Down. It keeps trying."); }));
    // The old share's task has asked this endpoint before, so only the latest request can show
    // that the new secret is in use.
    EXPECT_EQ(h.relay.requests("/api/link/config").back().body, R"({"secret":"new-secret","sync":false,"user":"u1"})");
}

// Covers both ways an activation can fail: before the request, when the text is no code, and after
// it, when the relay refuses. The refusal's text is passed on unchanged.
TEST(AddShare, NotACodeOrARefusalStoresNothing)
{
    Harness h;
    h.relay.answer(std::string(activate_path_), fake::error_answer(409, "This code was used already."));
    // Length and grouping are right; the letter O in the last group is what makes this no code.
    auto bad = run_sync(h.runtime, add_share(h.core, "TR-ABCD-EFGH-JKO3"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), not_a_code_message);
    EXPECT_TRUE(h.relay.requests().empty());

    auto refused = run_sync(h.runtime, add_share(h.core, std::string(code)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This code was used already.");
    EXPECT_TRUE(h.store().load()->empty());
    // One request in total, from the second call; the first sent none.
    EXPECT_EQ(h.relay.requests().size(), 1u);
}

} // namespace
} // namespace kavel
