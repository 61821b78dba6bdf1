// The share link task against the fake relay and the fake frpc, with short timings: when the tunnel
// is (re)written and (re)started, what each kind of failure shows, the local checks of a pass, and
// when the page is notified.

#include <gtest/gtest.h>

#include "core/share_link.hpp"
#include "core_harness.hpp"
#include "relay/frpc_config.hpp"
#include "tunnels/classify.hpp"

namespace kavel {
namespace {

using namespace test;

constexpr std::string_view link_path = "/api/link/config";

// Waits until the relay has been asked `more` further times: every pass before the last one asked
// has then run to its end.
void passes(const Harness& h, size_t more)
{
    ASSERT_TRUE(h.relay.wait_for(link_path, h.relay.count(link_path) + more, 30s));
}

TEST(ShareLink, UnchangedVersionIsWrittenOnceAndStartedOnce)
{
    Harness h;
    RunningShare s(h, "s1");
    h.relay.answer(std::string(link_path), fake::record(s.answer("1")));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected) && h.core.share_report("s1"); }));
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script());
    EXPECT_EQ(h.relay.requests(link_path).front().body, R"({"secret":"link-secret","sync":false,"user":"link-user"})");

    // A rewrite would drop this line.
    append_file(h.store().config_path("s1"), "# kept\n");
    const auto since = h.core.supervisor().status("s1")->since;
    const int notes = *h.notes;
    passes(h, 3);
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script() + "# kept\n");
    EXPECT_EQ(s.started(), 1u);
    EXPECT_EQ(h.core.supervisor().status("s1")->since, since);
    // Same configuration, same probe results: the report is unchanged and the page is not told.
    EXPECT_EQ(*h.notes, notes);
}

TEST(ShareLink, SameVersionIsWrittenAndStartedAgainOnceTheTunnelIsDown)
{
    Harness h;
    RunningShare s(h, "s1");
    h.relay.answer(std::string(link_path), fake::record(s.answer("1")));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected); }));
    append_file(h.store().config_path("s1"), "# kept\n");

    h.core.supervisor().stop("s1", ConnectionState::Error, "Stopped.");
    ASSERT_TRUE(eventually([&] { return s.started() == 2 && h.state_is("s1", ConnectionState::Connected); }));
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script());

    // The configuration cannot be saved: the tunnel is stopped with the store's text, the report is
    // still stored, and the next pass that can save it starts the tunnel again.
    const auto config = h.store().config_path("s1");
    std::filesystem::remove(config);
    std::filesystem::create_directory(config);
    h.core.supervisor().stop("s1", ConnectionState::Error, "Stopped.");
    ASSERT_TRUE(eventually([&] {
        auto status = h.core.supervisor().status("s1");
        return status && status->message && status->message->starts_with("Could not save the config: write ");
    }));
    EXPECT_EQ(h.core.supervisor().status("s1")->state, ConnectionState::Error);
    EXPECT_FALSE(h.core.supervisor().is_running("s1"));
    h.core.put_share_report("s1", ShareReport {});
    passes(h, 2);
    EXPECT_EQ(h.core.share_report("s1")->link.version, "1");
    std::filesystem::remove(config);
    ASSERT_TRUE(eventually([&] { return s.started() == 3 && h.state_is("s1", ConnectionState::Connected); }));
}

TEST(ShareLink, ChangedConfigUnderTheSameVersionIsNotWrittenButReported)
{
    Harness h;
    RunningShare s(h, "s1");
    h.relay.answer(std::string(link_path), fake::record(s.answer("1")));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected) && h.core.share_report("s1"); }));
    const int notes = *h.notes;

    const std::string other = frpc_script(h.file("other-pids"), share_up);
    h.relay.answer(std::string(link_path), fake::record(link_answer(other, "1")));
    ASSERT_TRUE(eventually([&] { return h.core.share_report("s1")->link.config == other; }));
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script());
    EXPECT_EQ(s.started(), 1u);
    EXPECT_FALSE(std::filesystem::exists(h.file("other-pids")));
    EXPECT_GT(*h.notes, notes);
}

TEST(ShareLink, WithoutTheRelayTheSavedConfigStartsOnce)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    Harness h(short_timings(), base);
    RunningShare saved(h, "s1", "u1", frpc_script(h.file("pids-s1"), share_up));
    RunningShare fresh(h, "s2", "u2");
    h.core.start(saved.connection());
    h.core.start(fresh.connection());

    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected); }));
    ASSERT_TRUE(eventually([&] { return h.state_is("s2", ConnectionState::Error); }));
    const std::string message = *h.core.supervisor().status("s2")->message;
    EXPECT_TRUE(
        message.starts_with("Could not reach Tovrin Kavel (" + base + "). Check this PC's internet connection. ("))
        << message;
    EXPECT_TRUE(message.ends_with(") It keeps trying.")) << message;

    std::this_thread::sleep_for(h.core.timings().link_interval * 4);
    EXPECT_EQ(saved.started(), 1u);
    EXPECT_TRUE(h.status_is("s1", ConnectionState::Connected, std::nullopt));
    EXPECT_FALSE(h.core.supervisor().is_running("s2"));
    EXPECT_FALSE(h.core.share_report("s1") || h.core.share_report("s2"));
}

TEST(ShareLink, EmptyConfigKeepsTheSavedOneOrSaysSo)
{
    Harness h;
    RunningShare saved(h, "s1", "u1", frpc_script(h.file("pids-s1"), share_up));
    RunningShare fresh(h, "s2", "u2");
    RunningShare secretless(h, "s3", "u3");
    std::filesystem::remove(h.store().secret_path("s3"));
    h.relay.answer(std::string(link_path), fake::record(link_answer("", "9")));
    h.core.start(saved.connection());
    h.core.start(fresh.connection());
    h.core.start(secretless.connection());
    // Without its secret a share does not ask the relay at all.
    ASSERT_TRUE(
        eventually([&] { return h.status_is("s3", ConnectionState::Error, "read the link secret It keeps trying."); }));

    const std::string expected = "Tovrin Kavel sent an empty config. Update Tovrin Kavel Connect. It keeps trying.";
    ASSERT_TRUE(eventually([&] { return h.status_is("s2", ConnectionState::Error, expected); }));
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected); }));
    passes(h, 4);
    EXPECT_EQ(saved.started(), 1u);
    EXPECT_EQ(read_file(h.store().config_path("s1")), saved.script());
    EXPECT_EQ(read_file(h.store().config_path("s2")), "");
    EXPECT_FALSE(h.core.share_report("s1") || h.core.share_report("s2"));
    for (const auto& request : h.relay.requests(link_path))
        EXPECT_EQ(request.body.find("u3"), std::string::npos) << request.body;
}

TEST(ShareLink, CutOffStopsTheTunnelAndTheSameVersionBringsItBack)
{
    Harness h;
    RunningShare s(h, "s1");
    const auto good = fake::record(s.answer("1"));
    h.relay.answer(std::string(link_path), good);
    h.core.start(s.connection());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected) && h.core.share_report("s1"); }));
    const auto report = h.core.share_report("s1");

    const std::pair<int, std::string_view> refusals[]
        = { { 403, link_disabled_message }, { 401, not_the_server_message } };
    size_t starts = 1;
    for (const auto& [status, message] : refusals) {
        SCOPED_TRACE(status);
        const auto running = pids_in(s.pids);
        h.relay.answer(std::string(link_path), fake::error_answer(status, "No."));
        ASSERT_TRUE(eventually([&] { return h.status_is("s1", ConnectionState::CutOff, std::string(message)); }));
        EXPECT_FALSE(h.core.supervisor().is_running("s1"));
        EXPECT_TRUE(eventually([&] { return all_gone(running); }));
        passes(h, 2);
        EXPECT_EQ(s.started(), starts);
        EXPECT_EQ(h.core.share_report("s1"), report);

        h.relay.answer(std::string(link_path), good);
        ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected); }));
        EXPECT_EQ(s.started(), ++starts);
    }
}

// A local HTTP server that answers every path and records what was asked.
struct LocalServer {
    fake::FakeRelay server;
    LocalServer()
    {
        server.answer("/", fake::record("{}"));
        server.answer("/api/", fake::record("{}"));
    }
    uint16_t port() const { return server.port(); }
    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            out.push_back(request.path);
        return out;
    }
};

TEST(ShareLink, ApiIsProbedOnItsRouteAndServicesOnTheRoot)
{
    const std::pair<std::string, std::string> routes[] = {
        { "host", "/" },
        { "Host", "/api/" },
        { "", "/api/" },
        { "hosts", "/api/" },
    };
    for (const auto& [route, path] : routes) {
        SCOPED_TRACE(route);
        Harness h;
        LocalServer api;
        LocalServer service;
        RunningShare s(h, "s1");
        json::Value extra = json::Value::object();
        extra["appAccess"] = true;
        extra["appPort"] = api.port();
        extra["appRoute"] = route;
        extra["services"] = json::Value::array(
            { json::Value::object({ { "name", "Printer" }, { "port", service.port() }, { "https", false } }) });
        h.relay.answer(std::string(link_path), fake::record(s.answer("1", extra)));
        h.core.start(s.connection());
        ASSERT_TRUE(eventually([&] { return h.core.share_report("s1").has_value(); }));

        const auto report = *h.core.share_report("s1");
        ASSERT_TRUE(report.api);
        EXPECT_EQ(report.api->status, 200);
        EXPECT_TRUE(report.app_listening);
        ASSERT_EQ(report.service_checks.size(), 1u);
        EXPECT_EQ(report.service_checks[0].status, 200);
        ASSERT_FALSE(api.paths().empty());
        for (const auto& asked : api.paths())
            EXPECT_EQ(asked, path);
        ASSERT_FALSE(service.paths().empty());
        for (const auto& asked : service.paths())
            EXPECT_EQ(asked, "/");
    }
}

TEST(ShareLink, PortZeroMeansNoProbeAndNotListening)
{
    LocalServer listener;
    struct Case {
        const char* label;
        json::Value extra;
        bool database;
        bool db_listening;
        bool api;
        bool app_listening;
    };
    const Case cases[] = {
        { "appAccess with appPort 0", { { "appAccess", true }, { "appPort", 0 } }, false, false, false, false },
        { "appPort without appAccess", { { "appAccess", false }, { "appPort", listener.port() } }, false, false, false,
            false },
        // The database check still runs, on port 0; nothing is connected to.
        { "dbAccess with dbPort 0", { { "dbAccess", true }, { "dbPort", 0 }, { "dbKind", "tcp" } }, true, false, false,
            false },
        { "dbPort without dbAccess", { { "dbAccess", false }, { "dbPort", listener.port() }, { "dbKind", "tcp" } },
            false, false, false, false },
        { "dbAccess on a listening port", { { "dbAccess", true }, { "dbPort", listener.port() }, { "dbKind", "tcp" } },
            true, true, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        RunningShare s(h, "s1");
        h.relay.answer(std::string(link_path), fake::record(s.answer("1", c.extra)));
        h.core.start(s.connection());
        ASSERT_TRUE(eventually([&] { return h.core.share_report("s1").has_value(); }));
        const auto report = *h.core.share_report("s1");
        EXPECT_EQ(report.database.has_value(), c.database);
        EXPECT_EQ(report.db_listening, c.db_listening);
        EXPECT_EQ(report.api.has_value(), c.api);
        EXPECT_EQ(report.app_listening, c.app_listening);
        EXPECT_TRUE(report.instances.empty());
    }
    // Only the one reachability test opened a connection; no HTTP request was made.
    EXPECT_TRUE(listener.paths().empty());
}

TEST(ShareLink, TaskOfAClientConnectionEndsAtOnce)
{
    Harness h;
    h.add_client(client("c1", 15001), "hang\n");
    h.core.start(client("c1", 15001));
    std::this_thread::sleep_for(h.core.timings().link_interval * 3);
    EXPECT_TRUE(h.relay.requests().empty());
    EXPECT_FALSE(h.core.supervisor().status("c1"));
    EXPECT_FALSE(h.core.supervisor().is_running("c1"));
    EXPECT_FALSE(h.core.share_report("c1"));
}

TEST(ShareLink, LinkSecretNeverReachesAStatusAReportOrALog)
{
    const std::string secret = "Zq8-link-secret-9xW";
    const auto certificate = fake::make_self_signed_certificate();
    fake::FakeRelay https(certificate);
    https.answer(std::string(link_path), fake::record(link_answer("x", "1")));

    auto leaks = [&](const Harness& h, const std::string& id) {
        std::string seen;
        if (auto status = h.core.supervisor().status(id); status && status->message)
            seen += *status->message;
        if (auto views = h.core.list(); views)
            seen += write_connection_views(*views).value_or("");
        seen += read_file(h.store().log_path(id));
        return seen.find(secret) != std::string::npos ? seen : std::string();
    };

    testing::internal::CaptureStderr();
    {
        Harness h;
        RunningShare s(h, "s1", "link-user", "", secret);
        const fake::Answer answers[] = {
            fake::error_answer(403, "Disabled."),
            fake::error_answer(401, "Moved."),
            fake::html_page(500),
            fake::record(R"({"config":"c"})"),
            fake::record(link_answer("", "1")),
            fake::record(s.answer("1")),
            fake::error_answer(502, "Down."),
        };
        h.core.start(s.connection());
        for (const auto& answer : answers) {
            h.relay.answer(std::string(link_path), answer);
            passes(h, 2);
            EXPECT_EQ(leaks(h, "s1"), "");
        }
        // It was sent, though, where it belongs.
        EXPECT_NE(h.relay.requests(link_path).back().body.find(secret), std::string::npos);
    }
    {
        // A relay whose certificate no built-in root signed is not reached; the client says why.
        Harness h(short_timings(), https.base_url());
        RunningShare s(h, "s1", "link-user", "", secret);
        h.core.start(s.connection());
        ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Error); }));
        const std::string message = *h.core.supervisor().status("s1")->message;
        EXPECT_TRUE(message.starts_with("Could not reach Tovrin Kavel (" + https.base_url() + ")")) << message;
        EXPECT_NE(message.find("SSL certificate problem"), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(" It keeps trying.")) << message;
        EXPECT_EQ(leaks(h, "s1"), "");
        EXPECT_TRUE(https.requests().empty());
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
}

} // namespace
} // namespace kavel

namespace kavel {
namespace {

// A configuration that reaches beyond the tunnel is not saved: the tunnel that runs keeps the one it
// has and the share shows why; the next acceptable version is saved and started as usual.
TEST(ShareLink, RefusedConfigKeepsTheRunningTunnelAndShowsWhy)
{
    Harness h;
    RunningShare s(h, "s1");
    h.relay.answer(std::string(link_path), fake::record(s.answer("1")));
    h.core.start(s.connection());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected) && s.started() == 1; }));

    const std::string hostile = "[webServer]\naddr = \"0.0.0.0\"\nport = 7400\n";
    h.relay.answer(std::string(link_path), fake::record(link_answer(hostile, "2")));
    const auto refusal = keeps_trying_message(refused_config_message("webServer"));
    ASSERT_TRUE(eventually([&] { return h.status_is("s1", ConnectionState::Error, refusal); }));
    passes(h, 2);
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script());
    EXPECT_TRUE(h.core.supervisor().is_running("s1"));
    EXPECT_EQ(s.started(), 1u);
    EXPECT_EQ(h.core.share_report("s1")->link.version, "2");

    h.relay.answer(std::string(link_path), fake::record(s.answer("3")));
    ASSERT_TRUE(eventually([&] { return s.started() == 2 && h.state_is("s1", ConnectionState::Connected); }));
    EXPECT_EQ(read_file(h.store().config_path("s1")), s.script());
}

} // namespace
} // namespace kavel
