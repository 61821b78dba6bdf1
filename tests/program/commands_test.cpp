// The page's commands through the real channel: page script calls the bridge, the shell hands the
// call to the program's dispatcher, the answer comes back to the page.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "program_env.hpp"

namespace kavel::test {
namespace {

constexpr const char* client_id = "0c1d2e3f4a5b";

// A TCP listener on 127.0.0.1 held for the test's length; `held` is false when the port was
// taken already (by someone else, which holds it just as well).
struct Listener {
    explicit Listener(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    bool held = false;
};

bool can_listen(uint16_t port) { return Listener(port).held; }

// The first port from `from` on that is not in `skip` and can be listened on now.
uint16_t first_free(uint16_t from, const std::vector<uint16_t>& skip = {})
{
    for (uint16_t port = from; port <= 14432; ++port)
        if (std::ranges::find(skip, port) == skip.end() && can_listen(port))
            return port;
    return 14333;
}

json::Value ok(json::Value value) { return { { "ok", true }, { "value", std::move(value) } }; }
json::Value error(std::string text) { return { { "ok", false }, { "error", std::move(text) } }; }

TEST(Commands, RejectedArgumentsAndUnknownNamesRunNoBody)
{
    ProgramHome home;
    fake::FakeRelay relay;
    relay.answer("/api/remote/activate", fake::error_answer(500, "should not be asked"));
    relay.answer("/api/activate", fake::error_answer(500, "should not be asked"));
    Probe probe = start_program(home, &relay);
    probe.wait_loaded();

    struct Case {
        std::string command;
        json::Value args;
        json::Value answer;
    };
    const std::string code = "TR-ABCD-EFGH-JKLM";
    const std::vector<Case> cases {
        { "add_database", { { "code", code }, { "port", "14333" } },
            error("invalid args `port` for command `add_database`: invalid type: string, expected an integer for "
                  "`port`") },
        { "add_database", { { "code", code }, { "port", 70000 } },
            error("invalid args `port` for command `add_database`: invalid value: integer `70000` out of range for "
                  "`port`") },
        { "add_database", { { "code", code } }, error("command add_database missing required key port") },
        { "add_database", { { "port", 14333 } }, error("command add_database missing required key code") },
        { "add_share", json::Value::object(), error("command add_share missing required key code") },
        { "reconnect", { { "id", 7 } },
            error("invalid args `id` for command `reconnect`: invalid type: integer, expected a string for `id`") },
        { "fix_sql", { { "id", client_id } }, error("command fix_sql missing required key instance") },
        { "test_api", { { "id", client_id }, { "path", 1 }, { "key", "k" }, { "method", "GET" } },
            error("invalid args `path` for command `test_api`: invalid type: integer, expected a string for `path`") },
        { "Add_database", { { "code", code }, { "port", 14333 } }, error("Command Add_database not found") },
        { "add_shares", { { "code", code } }, error("Command add_shares not found") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + *json::write_compact(c.args));
        EXPECT_EQ(invoke(probe, c.command, c.args), c.answer);
    }
    // No body ran: the relay was never asked and nothing was stored.
    EXPECT_EQ(relay.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(home.data() / "connections.json"));

    // With their arguments right, the task commands reach their bodies, which answer on their own.
    const std::vector<Case> bodies {
        { "add_database", { { "code", code }, { "port", 80 } }, error("Choose a port from 1024 to 65535.") },
        { "check_database", { { "id", client_id } }, error("Connection not found.") },
        { "fix_sql", { { "id", client_id }, { "instance", "MSSQLSERVER" } }, error("Connection not found.") },
        { "test_api", { { "id", client_id }, { "path", "/api" }, { "key", "k" }, { "method", "GET" } },
            error("Connection not found.") },
        { "remove_connection", { { "id", client_id } }, ok(nullptr) },
        { "reconnect", { { "id", client_id } }, error("Connection not found.") },
    };
    for (const Case& c : bodies) {
        SCOPED_TRACE(c.command + " " + *json::write_compact(c.args));
        EXPECT_EQ(invoke(probe, c.command, c.args), c.answer);
    }
    EXPECT_EQ(relay.requests().size(), 0u);
    EXPECT_EQ(invoke(probe, "list_connections"), ok(json::Value::array()));
}

TEST(Commands, QuickAnswersAndTheirMembersInOrder)
{
    ProgramHome home;
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    // The members reach the page in the order the program wrote them.
    EXPECT_EQ(*json::write_compact(invoke(probe, "update_state")),
        R"({"ok":true,"value":{"version":"0.8.2","checking":false,"installing":null,"message":null,"checkedAt":null}})");

    home.save({ client_connection(client_id, 24335) });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", "hang\n");
    const auto list = invoke(probe, "list_connections");
    ASSERT_EQ(list["value"].size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list["value"][0].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "kind", "customerName", "pcName", "server", "createdAt", "status", "share", "check" }));
}

TEST(Commands, DefaultPortTable)
{
    ProgramHome home;
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::function<uint16_t()> expected;
    };
    std::vector<std::unique_ptr<Listener>> held;
    auto save_ports = [&](uint16_t from, uint16_t to) {
        std::vector<Connection> list;
        for (uint16_t port = from; port <= to; ++port) {
            char id[13];
            std::snprintf(id, sizeof id, "%012x", static_cast<unsigned>(port));
            list.push_back(client_connection(id, port));
        }
        home.save(list);
    };
    const std::vector<Case> cases {
        { "nothing stored", [&] { fs::remove(home.data() / "connections.json"); }, [] { return first_free(14333); } },
        { "stored ports are passed over without a bind test", [&] { save_ports(14333, 14334); },
            [] { return first_free(14335); } },
        { "a port held by another program is passed over",
            [&] {
                fs::remove(home.data() / "connections.json");
                held.push_back(std::make_unique<Listener>(14333));
            },
            [] { return first_free(14334); } },
        { "a damaged file counts as no stored connection",
            [&] {
                held.clear();
                home.write_side_file("connections.json", "{");
            },
            [] { return first_free(14333); } },
        { "every candidate stored or held gives 14333",
            [&] {
                save_ports(14333, 14382);
                for (uint16_t port = 14383; port <= 14432; ++port)
                    held.push_back(std::make_unique<Listener>(port));
            },
            [] { return uint16_t(14333); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Other tests on this machine may take and free ports of the range meanwhile: only an
        // answer given while the range stood still counts.
        for (int attempt = 0;; ++attempt) {
            const uint16_t before = c.expected();
            const json::Value answer = invoke(probe, "default_port");
            if (before == c.expected() || attempt == 5) {
                EXPECT_EQ(answer, ok(before));
                break;
            }
        }
    }
}

TEST(Commands, TwoReconnectsAtOnceAreBothAnswered)
{
    ProgramHome home;
    const fs::path pids = home.file("client.pids");
    home.save({ client_connection(client_id, 24336) });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(pids));
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 1; }));

    // The page also hears "connections-changed" when the tunnels restart.
    probe.eval("window.__changes = 0; await window.__KAVEL__.listen('connections-changed', (payload) => {"
               " if (payload === null) window.__changes += 1; });");
    const std::string both
        = "const invoke = window.__KAVEL__.invoke;"
          "const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));"
          "return await Promise.all([settle(invoke('reconnect', { id: ID })), settle(invoke('reconnect', { id: ID "
          "}))]);";
    auto with_id = [&](const std::string& id) {
        std::string script = both;
        for (size_t at; (at = script.find("ID")) != std::string::npos;)
            script.replace(at, 2, *json::write_compact(json::Value(id)));
        return script;
    };
    EXPECT_EQ(probe.eval(with_id(client_id)), json::Value::array({ ok(nullptr), ok(nullptr) }));
    EXPECT_EQ(probe.eval(with_id("0123456789ab")),
        json::Value::array({ error("Connection not found."), error("Connection not found.") }));

    // The tunnel was restarted: one new frpc runs, the ones before it are gone. Two restarts close
    // together start their frpc at nearly the same time, so the pids may be written in either
    // order: the file's order says nothing about which of them still runs.
    auto running = [](const std::vector<int>& all) {
        return std::ranges::count_if(all, [](int pid) { return !process_gone(pid); });
    };
    ASSERT_TRUE(eventually([&] {
        auto all = recorded_pids(pids);
        return all.size() >= 2 && process_gone(all.front()) && running(all) == 1;
    }));
    EXPECT_TRUE(eventually([&] { return probe.eval("return window.__changes").get<int>() > 0; }));
    probe.call({ { "op", "tray_menu" }, { "item", "quit" } });
    EXPECT_EQ(probe.process().wait_exit(30s), 0);
    EXPECT_EQ(running(recorded_pids(pids)), 0);
}

} // namespace
} // namespace kavel::test
