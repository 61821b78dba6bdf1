// Start-up and shutdown of the whole program: the stored connections' frpc processes, the quit from
// the tray, and the start-up failures with their lines on standard error.

#include <chrono>

#include <signal.h>

#include "program_env.hpp"
#include "tray_watcher.hpp"

namespace kavel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* client_id = "c1a2b3c4d5e6";
constexpr const char* share_id = "5a1b2c3d4e5f";

Millis since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

// How long the program took between two of its notes, by its own clock: from the tray's "quit"
// click to the exit event ("tray_click" to "exit_event_begins"), or the exit event's own stop
// ("exit_event_begins" to "exit_event"). Measured inside the program, so a busy machine's delays in
// starting and reaping processes do not count.
Millis between(Probe& probe, const std::string& from, const std::string& to)
{
    const auto first = probe.note(from);
    const auto second = probe.note(to);
    if (!first || !second) {
        ADD_FAILURE() << "no note " << (first ? to : from);
        return Millis::max();
    }
    return Millis((*second)["at"].get<int64_t>() - (*first)["at"].get<int64_t>());
}

TEST(Program, StartsTheStoredConnectionsAndTheTrayQuitEndsEveryFrpc)
{
    ProgramHome home;
    fake::FakeRelay relay;
    const fs::path client_pids = home.file("client.pids");
    const fs::path share_pids = home.file("share.pids");
    relay.answer("/api/link/config",
        fake::record(*json::write_compact({ { "config", recording_script(share_pids, "start proxy success") },
            { "version", "1" }, { "appAccess", false }, { "dbAccess", false }, { "remotePCs", 0 } })));
    home.save({ client_connection(client_id, 24333), share_connection(share_id, "link-user") });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(client_pids));
    home.write_side_file(std::string("link-") + share_id + ".secret", "the-link-secret");

    Probe probe = start_program(home, &relay);
    probe.wait_loaded();

    // The client's frpc runs with "-c" and its own configuration file.
    ASSERT_TRUE(eventually([&] { return !recorded_pids(client_pids).empty(); })) << home.error_output();
    const int client = recorded_pids(client_pids).front();
    const fs::path client_config = home.data() / (std::string("frpc-") + client_id + ".toml");
    EXPECT_EQ(command_line(client), (std::vector<std::string> { KAVEL_FAKE_FRPC, "-c", client_config.string() }));

    // The share's tunnel runs once its link task has fetched the configuration with the secret.
    ASSERT_TRUE(eventually([&] { return !recorded_pids(share_pids).empty(); })) << home.error_output();
    const int share = recorded_pids(share_pids).front();
    const fs::path share_config = home.data() / (std::string("frpc-") + share_id + ".toml");
    EXPECT_EQ(command_line(share), (std::vector<std::string> { KAVEL_FAKE_FRPC, "-c", share_config.string() }));
    ASSERT_GE(relay.count("/api/link/config"), 1u);
    EXPECT_NE(relay.requests("/api/link/config").front().body.find("the-link-secret"), std::string::npos);

    // The page sees both, the client connected.
    ASSERT_TRUE(eventually([&] {
        auto list = invoke(probe, "list_connections");
        return list["ok"] == true && list["value"].size() == 2 && list["value"][0]["status"].is_object()
            && list["value"][0]["status"]["state"] == "connected";
    }));

    // "Quit" from the tray: every frpc is killed, the 500 ms grace passes once, the status is 0.
    probe.call({ { "op", "tray_menu" }, { "item", "quit" } });
    ASSERT_EQ(probe.process().wait_exit(30s), 0);
    EXPECT_TRUE(process_gone(client));
    EXPECT_TRUE(process_gone(share));
    const Millis quit = between(probe, "tray_click", "exit_event_begins");
    EXPECT_GE(quit, 500ms);
    EXPECT_LT(quit, 1000ms) << "the quit task waits once";
    EXPECT_LT(between(probe, "exit_event_begins", "exit_event"), 500ms)
        << "the exit event's second stop finds no tunnel and does not wait again";
    EXPECT_EQ(home.error_output().find("start connections"), std::string::npos) << home.error_output();
}

TEST(Program, AnEndOfSessionStopsEveryTunnelBeforeTheProcessEnds)
{
    ProgramHome home;
    const fs::path pids = home.file("client.pids");
    home.save({ client_connection(client_id, 24338) });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(pids));
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 1; }));
    const int frpc = recorded_pids(pids).front();

    // The session ends the program (SIGTERM): the exit event stops the tunnel to the end first.
    const auto asked = Clock::now();
    ::kill(probe.process().pid(), SIGTERM);
    ASSERT_EQ(probe.process().wait_exit(30s), 0);
    EXPECT_GE(since(asked), 500ms);
    EXPECT_TRUE(process_gone(frpc));
}

TEST(Program, ASecondLaunchHandsOverAndStartsNoTunnel)
{
    ProgramHome home;
    const fs::path pids = home.file("client.pids");
    home.save({ client_connection(client_id, 24339) });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(pids));
    Probe first = start_program(home, nullptr, {}, { "--hidden" });
    first.wait_loaded();
    ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 1; }));
    EXPECT_EQ(first.state()["visible"], false);

    Probe second = start_program(home, nullptr);
    EXPECT_EQ(second.process().wait_exit(30s), 0);
    EXPECT_TRUE(eventually([&] { return first.state()["visible"] == true; }));
    EXPECT_EQ(recorded_pids(pids).size(), 1u);
    first.call({ { "op", "tray_menu" }, { "item", "quit" } });
    EXPECT_EQ(first.process().wait_exit(30s), 0);
}

// The menu entry's "Quit" action starts the program with "--quit": with or without a tray host, the
// running instance takes the tray's quit road (every frpc ended before the exit event), and the
// launch itself ends with status 0 and starts nothing.
TEST(Program, AQuitLaunchTakesTheTraysQuitRoadWithOrWithoutATrayHost)
{
    for (const bool host : { true, false }) {
        SCOPED_TRACE(host ? "a tray host" : "no tray host");
        std::optional<FakeWatcher> watcher;
        if (host)
            watcher.emplace(true);
        ProgramHome home;
        const fs::path pids = home.file("client.pids");
        home.save({ client_connection(client_id, 24341) });
        home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(pids));
        Probe first = start_program(home, nullptr);
        first.wait_loaded();
        if (watcher) {
            ASSERT_NO_FATAL_FAILURE(watcher->wait_for_item(first));
        }
        ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 1; }));
        const int frpc = recorded_pids(pids).front();

        Probe quit = start_program(home, nullptr, {}, { "--quit" });
        EXPECT_EQ(quit.process().wait_exit(30s), 0);
        ASSERT_EQ(first.process().wait_exit(30s), 0);
        EXPECT_TRUE(process_gone(frpc));
        EXPECT_LT(between(first, "exit_event_begins", "exit_event"), 500ms) << "every tunnel was stopped before";
        EXPECT_EQ(recorded_pids(pids).size(), 1u);
    }

    // Nothing runs: nothing is started, not even a tunnel.
    ProgramHome home;
    const fs::path pids = home.file("client.pids");
    home.save({ client_connection(client_id, 24343) });
    home.write_side_file(std::string("frpc-") + client_id + ".toml", recording_script(pids));
    Probe alone = start_program(home, nullptr, {}, { "--quit" });
    EXPECT_EQ(alone.process().wait_exit(30s), 0);
    EXPECT_EQ(alone.note("started", 1s), std::nullopt);
    EXPECT_TRUE(recorded_pids(pids).empty());
}

TEST(Program, WithNothingRunningTheTrayQuitEndsAtOnce)
{
    ProgramHome home;
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    probe.call({ { "op", "tray_menu" }, { "item", "quit" } });
    ASSERT_EQ(probe.process().wait_exit(30s), 0);
    EXPECT_LT(between(probe, "tray_click", "exit_event_begins"), 500ms);
    EXPECT_LT(between(probe, "exit_event_begins", "exit_event"), 500ms);
    // The data folder was made by start-up.
    EXPECT_TRUE(fs::is_directory(home.data()));
}

TEST(Program, ADamagedConnectionsFileIsReportedAndLeftAlone)
{
    ProgramHome home;
    const std::string damaged = "[{\"id\":\"c1a2b3c4d5e6\",";
    home.write_side_file("connections.json", damaged);
    Probe probe = start_program(home, nullptr);
    probe.wait_loaded();
    ASSERT_TRUE(eventually([&] { return home.error_output().find("start connections:") != std::string::npos; }));
    EXPECT_NE(home.error_output().find("start connections: read connections.json\n"), std::string::npos)
        << home.error_output();

    // The program runs on; the page gets the same outermost text; the file is as it was.
    auto list = invoke(probe, "list_connections");
    EXPECT_EQ(list["ok"], false);
    EXPECT_EQ(list["error"], "read connections.json");
    EXPECT_EQ(probe.state()["visible"], true);
    EXPECT_EQ(read_text(home.data() / "connections.json"), damaged);
    probe.call({ { "op", "tray_menu" }, { "item", "quit" } });
    ASSERT_EQ(probe.process().wait_exit(30s), 0);
    EXPECT_EQ(read_text(home.data() / "connections.json"), damaged);
}

TEST(Program, ADataFolderBlockedByAFileEndsSetup)
{
    ProgramHome home;
    fs::create_directories(home.data().parent_path());
    write_text(home.data(), "in the way");
    Probe probe = start_program(home, nullptr);
    const auto status = probe.process().wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(home.error_output().find(
                  "Failed to setup app: error encountered during setup hook: create " + home.data().string() + "\n"),
        std::string::npos)
        << home.error_output();
    // Setup never got as far as the page: no command was served and nothing was written.
    for (const auto& note : probe.notes())
        EXPECT_FALSE(note.contains("started")) << *json::write_compact(note);
    EXPECT_EQ(read_text(home.data()), "in the way");
}

TEST(Program, WhereFrpcIsLookedFor)
{
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string path; // shown in the tunnel's message
    };
    const std::string beside = (fs::path(KAVEL_PROBE).parent_path() / "frpc").string();
    const std::vector<Case> cases {
        { "without KAVEL_CONNECT_FRPC the frpc beside the program is used", { "KAVEL_CONNECT_FRPC" }, beside },
        { "an empty KAVEL_CONNECT_FRPC is used as it is", { "KAVEL_CONNECT_FRPC=" }, "" },
        { "a KAVEL_CONNECT_FRPC that is not UTF-8 is passed over", { "KAVEL_CONNECT_FRPC=/opt/\xff/frpc" }, beside },
        { "a missing file is the tunnel's error", { "KAVEL_CONNECT_FRPC=/nowhere/frpc" }, "/nowhere/frpc" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramHome home;
        home.save({ client_connection(client_id, 24334) });
        home.write_side_file(std::string("frpc-") + client_id + ".toml", "hang\n");
        Probe probe = start_program(home, nullptr, c.env);
        probe.wait_loaded();
        const std::string message
            = "frpc is missing from this installation (" + c.path + "). Reinstall Tovrin Kavel Connect.";
        json::Value status;
        const bool shown = eventually([&] {
            auto list = invoke(probe, "list_connections");
            if (list["ok"] != true || list["value"].size() != 1)
                return false;
            status = list["value"][0]["status"];
            return status.is_object() && status["state"] == "error";
        });
        ASSERT_TRUE(shown) << *json::write_compact(status);
        EXPECT_EQ(status["message"], message);
        probe.call({ { "op", "tray_menu" }, { "item", "quit" } });
        EXPECT_EQ(probe.process().wait_exit(30s), 0);
    }
}

} // namespace
} // namespace kavel::test
