// The tunnel task against real fake-frpc processes.
#include <sys/stat.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "runtime/stop_signal.hpp"
#include "support/utf8.hpp"
#include "tunnels/classify.hpp"
#include "tunnels/run_log.hpp"
#include "tunnels/tunnel.hpp"

using namespace kavel;
using namespace kavel::test;

namespace {

const std::string visitor_up = "out 2025/01/01 12:00:00 [I] [proxy_manager.go:144] [db] start visitor success\n";

// A check through the tunnel that counts its tries and answers what `works` holds.
struct ScriptedCheck {
    std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> works = std::make_shared<std::atomic<bool>>(false);

    static Task<bool> answer(std::shared_ptr<std::atomic<int>> tries, std::shared_ptr<std::atomic<bool>> works)
    {
        ++*tries;
        co_return works->load();
    }
    TunnelCheck check() const
    {
        return [tries = tries, works = works](const Connection&) { return answer(tries, works); };
    }
};

Timings retry_timings(Millis retry)
{
    Timings t = Harness::short_timings();
    t.tunnel_retry = retry;
    return t;
}

const std::string refused_line
    = "warn [db-visitor] dialRawVisitorConn error: start new visitor connection error: custom "
      "listener for [db] doesn't exist\n";

} // namespace

TEST(Tunnel, MissingFrpcNamesThePathNotifiesOnceAndBacksOff)
{
    VirtualClock clock;
    TempDir elsewhere;
    const auto missing = elsewhere.path() / "frpc";
    Harness h(Timings {}, clock.clock(), missing);
    h.supervisor.start(client_connection("a1"));
    ASSERT_TRUE(eventually([&] { return clock.waits().size() >= 7; }));
    // One notification for "connecting" at the start, one for the error; the repeats change nothing.
    EXPECT_EQ(*h.notes, 2);
    EXPECT_TRUE(h.status_is("a1", ConnectionState::Error,
        "frpc is missing from this installation (" + missing.string() + "). Reinstall Tovrin Kavel Connect."));
    h.supervisor.stop("a1", ConnectionState::Error, "stopped");

    const auto waits = clock.waits();
    EXPECT_EQ(std::vector<Millis>(waits.begin(), waits.begin() + 7),
        (std::vector<Millis> { 4s, 8s, 16s, 32s, 60s, 60s, 60s }));
}

TEST(Tunnel, MissingFrpcIsLookedForAgainAfterTheWait)
{
    VirtualClock clock(true);
    TempDir elsewhere;
    const auto missing = elsewhere.path() / "frpc";
    Harness h(Timings {}, clock.clock(), missing);
    h.supervisor.start(client_connection("a1"));
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    EXPECT_TRUE(h.status_is("a1", ConnectionState::Error, frpc_missing_message(missing.string())));
    // Once frpc is there, the next pass starts it.
    std::filesystem::copy_file(fake_frpc, missing);
    h.script("a1", visitor_up + "hang\n");
    clock.release();
    EXPECT_TRUE(eventually([&] { return h.state_is("a1", ConnectionState::Connected); }));
    h.supervisor.stop("a1", ConnectionState::Connected, "done");
}

TEST(Tunnel, FrpcThatCannotStartIsAnError)
{
    VirtualClock clock(true);
    TempDir elsewhere;
    const auto not_a_program = elsewhere.path() / "frpc";
    write_file(not_a_program, "not a program");
    ::chmod(not_a_program.c_str(), 0644);
    Harness g(Timings {}, clock.clock(), not_a_program);
    g.supervisor.start(client_connection("b2"));
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    EXPECT_TRUE(g.status_is("b2", ConnectionState::Error, "Could not start frpc: Permission denied (os error 13)"));
    EXPECT_EQ(clock.waits()[0], 4s);
    g.supervisor.stop("b2", ConnectionState::Error, "stopped");
}

TEST(Tunnel, ExitWhileConnectedSaysRestartingAndDoublesTheWait)
{
    VirtualClock clock(true);
    Harness h(Timings {}, clock.clock());
    const auto stamps = h.file("stamps"), go = h.file("go");
    h.script("c3", "stamp " + stamps.string() + "\n" + visitor_up + "take " + go.string() + "\nexit 1\n");
    h.supervisor.start(client_connection("c3"));
    ASSERT_TRUE(eventually([&] { return h.state_is("c3", ConnectionState::Connected); }));
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    EXPECT_EQ(clock.waits()[0], 4s);
    EXPECT_TRUE(h.status_is("c3", ConnectionState::Connecting, "The tunnel stopped (exit code: 1); restarting."));
    EXPECT_EQ(lines_of(read_file(stamps)).size(), 1u);

    clock.release();
    ASSERT_TRUE(eventually(
        [&] { return lines_of(read_file(stamps)).size() == 2 && h.state_is("c3", ConnectionState::Connected); }));
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 2; }));
    EXPECT_EQ(clock.waits()[1], 8s);
    h.supervisor.stop("c3", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, RunOfExactlyTheLongRunIsShortAndOneMoreSecondIsLong)
{
    VirtualClock clock(true);
    Harness h(Timings {}, clock.clock());
    const auto stamps = h.file("stamps"), go = h.file("go");
    h.script("d4", "stamp " + stamps.string() + "\n" + visitor_up + "take " + go.string() + "\nexit 1\n");
    h.supervisor.start(client_connection("d4"));

    const auto run = [&](size_t number, std::chrono::seconds length) {
        EXPECT_TRUE(eventually([&] {
            return lines_of(read_file(stamps)).size() == number && h.state_is("d4", ConnectionState::Connected);
        }));
        clock.advance(length);
        write_file(go, "");
        EXPECT_TRUE(eventually([&] { return clock.waits().size() == number; }));
        clock.release();
    };
    run(1, 60s); // exactly 60 s: short, 2 s doubled
    run(2, 61s); // longer: back to 2 s
    run(3, 0s); // short again: doubled from 2 s
    run(4, 59s);
    EXPECT_EQ(clock.waits(), (std::vector<Millis> { 4s, 2s, 4s, 8s }));
    h.supervisor.stop("d4", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, CutOffStaysDuringTheWaitAndTheLogHoldsOnlyTheCurrentRun)
{
    VirtualClock clock(true);
    Harness h(Timings {}, clock.clock());
    const auto go = h.file("go");
    const int before = tunnel_descriptors(h.dir.path());
    h.script("e5", "out first run: this tovrin link is disabled\nexit 1\n");
    h.supervisor.start(client_connection("e5"));
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    EXPECT_TRUE(h.status_is("e5", ConnectionState::CutOff, std::string(cut_off_message)));
    EXPECT_EQ(h.log("e5"), "first run: this tovrin link is disabled\n");

    h.script("e5", "out second run\ntake " + go.string() + "\nout after go\nhang\n");
    clock.release();
    ASSERT_TRUE(eventually([&] { return h.log("e5") == "second run\n"; }));
    EXPECT_TRUE(h.status_is("e5", ConnectionState::Connecting, std::nullopt));
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return h.log("e5") == "second run\nafter go\n"; }));

    // A stop leaves the last run's lines in place.
    h.supervisor.stop("e5", ConnectionState::CutOff, "stopped");
    ASSERT_TRUE(eventually([&] { return tunnel_descriptors(h.dir.path()) == before; }));
    EXPECT_EQ(h.log("e5"), "second run\nafter go\n");
    EXPECT_TRUE(h.status_is("e5", ConnectionState::CutOff, "stopped"));
}

TEST(Tunnel, StopDuringTheWaitEndsTheTask)
{
    VirtualClock clock(true);
    Harness h(Timings {}, clock.clock());
    const auto stamps = h.file("stamps");
    h.script("f6", "stamp " + stamps.string() + "\nexit 2\n");
    h.supervisor.start(client_connection("f6"));
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    h.supervisor.stop("f6", ConnectionState::CutOff, "stopped by the link task");
    ASSERT_TRUE(eventually([&] { return clock.cancelled() == 1; }));
    clock.release();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines_of(read_file(stamps)).size(), 1u);
    EXPECT_EQ(clock.waits().size(), 1u);
    EXPECT_TRUE(h.status_is("f6", ConnectionState::CutOff, "stopped by the link task"));
    EXPECT_FALSE(h.supervisor.is_running("f6"));
}

TEST(Tunnel, StopDuringARunKillsFrpcAndKeepsTheStoppersStatus)
{
    Harness h;
    const auto pids = h.file("pids");
    const int before = tunnel_descriptors(h.dir.path());
    h.script("g7", "pid " + pids.string() + "\n" + visitor_up + "hang\n");
    h.supervisor.start(client_connection("g7"));
    ASSERT_TRUE(eventually([&] { return h.state_is("g7", ConnectionState::Connected); }));
    const pid_t pid = pids_in(pids).at(0);
    EXPECT_FALSE(process_gone(pid));
    EXPECT_GT(tunnel_descriptors(h.dir.path()), before);

    h.supervisor.stop("g7", ConnectionState::CutOff, std::string(link_disabled_message));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_TRUE(eventually([&] { return tunnel_descriptors(h.dir.path()) == before; }));
    EXPECT_TRUE(h.status_is("g7", ConnectionState::CutOff, std::string(link_disabled_message)));
    EXPECT_EQ(pids_in(pids).size(), 1u);
}

TEST(Tunnel, StopAlreadySetNeverStartsFrpc)
{
    Harness h;
    const auto stamps = h.file("stamps");
    h.script("h8", "stamp " + stamps.string() + "\nhang\n");
    auto [sender, receiver] = make_stop_signal();
    sender.set();
    auto done = asio::co_spawn(
        h.runtime.executor(), run_tunnel(h.supervisor, client_connection("h8"), receiver), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
    EXPECT_FALSE(std::filesystem::exists(stamps));
    EXPECT_FALSE(h.supervisor.status("h8"));
}

TEST(Tunnel, LinesAreCleanedLoggedAndClassifiedFromBothStreams)
{
    Harness h;
    const auto go = h.file("go");
    h.script("i9",
        "out \\e[1;34m2025/01/01 12:00:00 [I]\\e[0m [service.go:301] login to server success\\r\n"
        "out\n"
        "outraw no line feed at the end\n"
        "close out\n"
        "err bad bytes \\xff\\xfe before: start visitor success\n"
        "errraw \\e[0m\n"
        "close err\n"
        "take "
            + go.string()
            + "\n"
              "exit 3\n");
    h.supervisor.start(client_connection("i9"));
    ASSERT_TRUE(eventually([&] { return h.state_is("i9", ConnectionState::Connected); }));
    ASSERT_TRUE(eventually([&] { return lines_of(h.log("i9")).size() == 5; }));
    // The two streams interleave as they are read; each line is whole.
    auto lines = lines_of(h.log("i9"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
        (std::vector<std::string> { "", "", "2025/01/01 12:00:00 [I] [service.go:301] login to server success",
            "bad bytes \xEF\xBF\xBD\xEF\xBF\xBD before: start visitor success", "no line feed at the end" }));

    // Both streams have ended but frpc runs on: the task waits for its end.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(h.state_is("i9", ConnectionState::Connected));
    write_file(go, "");
    EXPECT_TRUE(eventually([&] {
        return h.status_is("i9", ConnectionState::Connecting, "The tunnel stopped (exit code: 3); restarting.");
    }));
    h.supervisor.stop("i9", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, StandardErrorAloneIsLoggedAndClassified)
{
    Harness h;
    h.script("j1", "err 2025/01/01 [I] [service.go:1] login to server success\nerr [W] unknown client\nhang\n");
    h.supervisor.start(share_connection("j1"));
    ASSERT_TRUE(eventually([&] { return h.state_is("j1", ConnectionState::CutOff); }));
    EXPECT_TRUE(h.status_is("j1", ConnectionState::CutOff, std::string(not_the_server_message)));
    EXPECT_TRUE(eventually(
        [&] { return h.log("j1") == "2025/01/01 [I] [service.go:1] login to server success\n[W] unknown client\n"; }));
    h.supervisor.stop("j1", ConnectionState::CutOff, "stopped");
}

TEST(Tunnel, FrpcGetsItsConfigurationAndNothingElse)
{
    Harness h;
    const auto probe = h.file("probe"), pids = h.file("pids");
    h.script("k2", "pid " + pids.string() + "\nprobe " + probe.string() + "\n" + visitor_up + "hang\n");
    h.supervisor.start(client_connection("k2"));
    ASSERT_TRUE(eventually([&] { return h.state_is("k2", ConnectionState::Connected); }));
    const pid_t pid = pids_in(pids).at(0);
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, fake_frpc.string() + " -c " + h.store->config_path("k2").string() + " ");
    // Standard input is the null device, no descriptor of the program leaks in, no signal is blocked.
    EXPECT_EQ(read_file(probe), "stdin=/dev/null\nfds=0,1,2\nsigblk=0000000000000000\nsigign=0000000000000000\n");
    h.supervisor.stop("k2", ConnectionState::Connected, "stopped");
}

TEST(Tunnel, StartingAgainReplacesTheRunningTask)
{
    Harness h;
    const auto pids = h.file("pids");
    h.script("l3", "pid " + pids.string() + "\n" + visitor_up + "hang\n");
    h.supervisor.start(client_connection("l3"));
    ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 1 && h.state_is("l3", ConnectionState::Connected); }));
    h.supervisor.start(client_connection("l3"));
    ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 2; }));
    const auto both = pids_in(pids);
    EXPECT_TRUE(eventually([&] { return process_gone(both[0]); }));
    EXPECT_TRUE(h.supervisor.is_running("l3"));
    EXPECT_TRUE(eventually([&] { return h.state_is("l3", ConnectionState::Connected); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(process_gone(both[1]));
    EXPECT_EQ(pids_in(pids).size(), 2u);
    h.supervisor.remove("l3");
    EXPECT_TRUE(eventually([&] { return process_gone(both[1]); }));
    EXPECT_FALSE(h.supervisor.status("l3"));
}

TEST(Tunnel, RefusedTunnelIsTriedUntilItWorksAndThenConnected)
{
    ScriptedCheck check;
    Harness h(retry_timings(50ms), {}, fake_frpc, check.check());
    h.script("r1", "info start visitor success\nsleep 50\n" + refused_line + "hang\n");
    h.supervisor.start(client_connection("r1"));
    ASSERT_TRUE(eventually([&] { return h.state_is("r1", ConnectionState::Error); }));
    const auto refused = h.supervisor.status("r1");
    EXPECT_EQ(refused->message, std::string(server_gone_message));
    // Tried again and again while it fails; the status stays, and the page is not told each time.
    ASSERT_TRUE(eventually([&] { return *check.tries >= 3; }));
    EXPECT_EQ(h.supervisor.status("r1"), refused);

    *check.works = true;
    EXPECT_TRUE(eventually([&] { return h.status_is("r1", ConnectionState::Connected, std::nullopt); }));
    // Once it works, no more tries until frpc says it refused again.
    const int tries = *check.tries;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*check.tries, tries);
    h.supervisor.stop("r1", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, WhatFrpcSaysAfterARefusalIsNotOverwrittenByATry)
{
    struct Case {
        std::string name, after;
        ConnectionState state;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        { "unreachable", "warn connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused\n",
            ConnectionState::Error, std::string(relay_unreachable_message) },
        { "cut off", "warn remote database access for this PC is off\n", ConnectionState::CutOff,
            std::string(cut_off_message) },
    };
    for (const Case& c : cases) {
        ScriptedCheck check;
        *check.works = true;
        Harness h(retry_timings(300ms), {}, fake_frpc, check.check());
        h.script("r2", refused_line + "sleep 20\n" + c.after + "hang\n");
        h.supervisor.start(client_connection("r2"));
        ASSERT_TRUE(eventually([&] { return h.status_is("r2", c.state, c.message); })) << c.name;
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(h.status_is("r2", c.state, c.message)) << c.name;
        EXPECT_EQ(*check.tries, 0) << c.name;
        h.supervisor.stop("r2", ConnectionState::Connecting, "stopped");
    }
}

TEST(Tunnel, RecordsInTheRealFrpcsFormAreLoggedCleanAndClassified)
{
    // Everything on standard output, each record in its level's colour and followed by the reset, so
    // that the stream ends with a bare reset: that last "line" is logged empty and means nothing.
    Harness h;
    h.script("r3",
        "info login to server success, get run id [abc]\nwarn [db-visitor] start error: listen tcp "
        "127.0.0.1:14333: bind: address already in use\nexit 1\n");
    h.supervisor.start(client_connection("r3"));
    ASSERT_TRUE(eventually([&] { return h.status_is("r3", ConnectionState::Error, port_in_use_message(14333)); }));
    ASSERT_TRUE(eventually([&] { return lines_of(h.log("r3")).size() == 3; }));
    const auto lines = lines_of(h.log("r3"));
    EXPECT_TRUE(lines[0].ends_with(" [I] [fake/frpc.go:1] login to server success, get run id [abc]")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(
        " [W] [fake/frpc.go:1] [db-visitor] start error: listen tcp 127.0.0.1:14333: bind: address already in use"))
        << lines[1];
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    h.supervisor.stop("r3", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, LongLinesAreCutAndTheLogRollsOverKeepingThePreviousOne)
{
    Harness h;
    const std::string a_line(31, 'a'), b_line(31, 'b');
    const auto repeated = [](const std::string& line, size_t times) {
        std::string out;
        out.reserve((line.size() + 1) * times);
        for (size_t i = 0; i < times; ++i)
            out.append(line).push_back('\n');
        return out;
    };
    const std::string mark(cut_line_mark);
    struct Case {
        std::string name, script;
        std::string log;
        std::optional<std::string> previous; // none: no previous log
        ConnectionState state = ConnectionState::Connecting;
        bool earlier_previous = false; // a previous log of an earlier run is there at the start
    };
    const Case cases[] = {
        { "a line of the bound is whole, without its carriage return", "repeat 65536 a\nout \\r\nout next\nhang\n",
            std::string(65536, 'a') + "\nnext\n", std::nullopt },
        { "one byte more is cut", "repeat 65537 a\nout\nout next\nhang\n", std::string(65536, 'a') + mark + "\nnext\n",
            std::nullopt },
        // The head is classified; the rest of the line is passed over, so a row's text in it means
        // nothing, and the line after it is read as a line again.
        { "the rest of a cut line is not read as lines",
            "outraw start visitor success \nrepeat 100000 x\noutraw this tovrin link is disabled\nrepeat 1000 y\nout\n"
            "out heartbeat to server\nhang\n",
            "start visitor success " + std::string(65536 - 22, 'x') + mark + "\nheartbeat to server\n", std::nullopt,
            ConnectionState::Connected },
        { "a cut never splits a character", "repeat 65535 a\noutraw \\xC3\\xA9\nrepeat 10 b\nout\nhang\n",
            std::string(65535, 'a') + mark + "\n", std::nullopt },
        { "a last line without a line feed is cut too", "repeat 200000 z\nclose out\nhang\n",
            std::string(65536, 'z') + mark + "\n", std::nullopt },
        // 8 MiB of lines fill the log twice: the first four are dropped, the second four are the
        // previous log, and the log goes on with the lines after them.
        { "the log rolls over at 4 MiB, in whole lines",
            "repeat 262144 " + a_line + "\\n\nrepeat 1000 " + b_line + "\\n\nhang\n", repeated(b_line, 1000),
            repeated(a_line, 131072) },
        { "a previous log of an earlier run is deleted at the start", "out new run\nhang\n", "new run\n", std::nullopt,
            ConnectionState::Connecting, true },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "l" + std::to_string(n++);
        if (c.earlier_previous)
            write_file(h.store->previous_log_path(id), "an earlier run\n");
        h.script(id, c.script);
        h.supervisor.start(client_connection(id));
        EXPECT_TRUE(eventually([&] { return h.log(id) == c.log; })) << h.log(id).size();
        if (c.previous)
            EXPECT_EQ(read_file(h.store->previous_log_path(id)), *c.previous);
        else
            EXPECT_FALSE(std::filesystem::exists(h.store->previous_log_path(id)));
        EXPECT_TRUE(h.state_is(id, c.state));
        h.supervisor.stop(id, ConnectionState::Connecting, "stopped");
    }
}

TEST(Tunnel, ABurstOfMixedLinesIsLoggedAndClassifiedAsLineByLine)
{
    // Over a megabyte at once, read in large pieces, in three stretches: coloured, plain, empty and
    // oddly escaped lines and one line beyond the bound; the same with lines ended by a carriage
    // return; the same with bytes that are not UTF-8 and characters beyond ASCII. The log holds each
    // line as it would alone, and the last verdict stands: the last line has a KELVIN SIGN in
    // "unknown client".
    const std::string_view plain[] = {
        "\x1b[1;34m2025/01/01 12:00:00 [I]\x1b[0m [proxy_manager.go:144] [db] start visitor success",
        "2025/01/01 12:00:01 [D] [control.go:168] [3f2a9c] heartbeat to server",
        "",
        "open sequence at the end \x1b[1;3",
        "lone escape \x1b",
    };
    const std::string_view odd[] = { "2025/01/01 12:00:02 [W] [service.go:301] try to connect to server...\r",
        "bad bytes \xff\xfe here", "caf\xC3\xA9 [I] login to server success" };
    std::string burst;
    for (int stretch = 0; stretch < 3; ++stretch)
        for (int i = 0; i < 10'000; ++i) {
            if (stretch > 0 && i % 7 == 3)
                burst.append(odd[stretch == 1 ? 0 : 1 + i % 2]).push_back('\n');
            else
                burst.append(plain[i % std::size(plain)]).push_back('\n');
            if (i == 5'000)
                burst.append(100'000, 'q').push_back('\n');
        }
    burst += "2025/01/01 12:00:03 [W] [control.go:1] un\xE2\x84\xAAnown client\n";
    std::string expected;
    for (std::string_view rest = burst; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(line.size() + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const bool cut = line.size() > frpc_line_limit;
        expected += strip_ansi(lossy_utf8(line.substr(0, frpc_line_limit)));
        if (cut)
            expected += cut_line_mark;
        expected += '\n';
    }
    ASSERT_GT(burst.size(), 1u << 20);
    ASSERT_LT(expected.size(), log_rollover_size);

    Harness h;
    const auto lines = h.file("burst");
    write_file(lines, burst);
    h.script("b1", "blast " + lines.string() + "\nhang\n");
    h.supervisor.start(client_connection("b1"));
    EXPECT_TRUE(eventually([&] { return h.log("b1") == expected; })) << h.log("b1").size() << " " << expected.size();
    EXPECT_TRUE(h.status_is("b1", ConnectionState::CutOff, std::string(unknown_client_message)));
    h.supervisor.stop("b1", ConnectionState::Connecting, "stopped");
}

TEST(Tunnel, LogIsOwnerOnlyAndNeverWrittenThroughALink)
{
    Harness h;
    const auto victim = h.file("victim");
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat info { };
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    enum class Before { Nothing, OpenLog, LinkAsLog, LinkAsPrevious };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        { "a new log", Before::Nothing },
        { "a log that others could read", Before::OpenLog },
        { "a link where the log goes", Before::LinkAsLog },
        { "a link where the previous log goes", Before::LinkAsPrevious },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "m" + std::to_string(n++);
        write_file(victim, "not frpc's\n");
        ::chmod(victim.c_str(), 0644);
        const auto log = h.store->log_path(id), previous = h.store->previous_log_path(id);
        if (c.before == Before::OpenLog) {
            write_file(log, "old\n");
            ::chmod(log.c_str(), 0644);
        } else if (c.before == Before::LinkAsLog) {
            std::filesystem::create_symlink(victim, log);
        } else if (c.before == Before::LinkAsPrevious) {
            std::filesystem::create_symlink(victim, previous);
        }
        h.script(id, visitor_up + "hang\n");
        h.supervisor.start(client_connection(id));
        // Logged or not, the lines are classified.
        ASSERT_TRUE(eventually([&] { return h.state_is(id, ConnectionState::Connected); }));
        if (c.before != Before::LinkAsLog) {
            EXPECT_TRUE(eventually([&] { return lines_of(h.log(id)).size() == 1; }));
            EXPECT_EQ(mode_of(log), 0600u);
        }
        h.supervisor.stop(id, ConnectionState::Connecting, "stopped");
        EXPECT_EQ(read_file(victim), "not frpc's\n");
        EXPECT_EQ(mode_of(victim), 0644u);
    }
}
