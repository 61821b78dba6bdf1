// The connection list: the view and share report JSON forms, the report comparison, Core::create
// and Core::list.

#include <gtest/gtest.h>

#include <functional>

#include "core_harness.hpp"

namespace kavel {
namespace {

using namespace test;

std::string compact(const json::Value& value) { return *json::write_compact(value); }

LinkConfig full_link()
{
    LinkConfig link;
    link.config = "[common]\nserver = \"relay\"\n";
    link.version = "7";
    link.customer_name = "Café Müller";
    link.hostname = "cafe.example";
    link.app_access = true;
    link.app_port = 8080;
    link.app_https = false;
    link.app_route = "host";
    link.app_url = "https://cafe.example/api";
    link.db_access = true;
    link.db_port = 1433;
    link.db_kind = DbKind::SqlServer;
    link.remote_pcs = 4'294'967'295u;
    link.services = { LinkService { "Printer", 9100, true, true, "https://print.example" } };
    return link;
}

ShareReport full_report()
{
    ShareReport report;
    report.link = full_link();
    report.db_listening = true;
    report.app_listening = false;
    report.database = DbVerdict { .ok = true, .product = "SQL Server 2022", .version = "16.0.2000" };
    report.instances = { SqlInstance { "SQLEXPRESS", true, false, 0, 49172 } };
    report.api = ApiCheck { .ok = true, .status = 404 };
    report.service_checks = { ApiCheck { .ok = false, .problem = "Nothing answers." } };
    return report;
}

TEST(ShareReportJson, LinkWithoutItsFrpcTextThenTheChecks)
{
    EXPECT_EQ(compact(share_report_json(full_report())),
        R"({"version":"7","customerName":"Café Müller","hostname":"cafe.example","appAccess":true,"appPort":8080,)"
        R"("appHttps":false,"appRoute":"host","appUrl":"https://cafe.example/api","dbAccess":true,"dbPort":1433,)"
        R"("dbKind":"sqlserver","remotePCs":4294967295,"services":[{"name":"Printer","port":9100,"https":true,)"
        R"("public":true,"url":"https://print.example"}],"dbListening":true,"appListening":false,)"
        R"("database":{"ok":true,"product":"SQL Server 2022","version":"16.0.2000","problem":null,"found":null},)"
        R"("instances":[{"name":"SQLEXPRESS","running":true,"tcpEnabled":false,"tcpPort":0,"dynamicPort":49172}],)"
        R"("api":{"ok":true,"status":404,"problem":null},"serviceChecks":[{"ok":false,"status":null,"problem":"Nothing answers."}]})");

    ShareReport bare;
    bare.link.version = "1";
    EXPECT_EQ(compact(share_report_json(bare)),
        R"({"version":"1","customerName":"","hostname":"","appAccess":false,"appPort":0,"appHttps":false,)"
        R"("appRoute":"","appUrl":"","dbAccess":false,"dbPort":0,"dbKind":"sqlserver","remotePCs":0,"services":[],)"
        R"("dbListening":false,"appListening":false,"database":null,"instances":[],"api":null,"serviceChecks":[]})");
    EXPECT_EQ(compact(share_report_json(std::optional<ShareReport> {})), "null");
}

TEST(ShareReportJson, ReportsDifferInAnyOneField)
{
    const std::pair<const char*, std::function<void(ShareReport&)>> changes[] = {
        { "frpc text", [](ShareReport& r) { r.link.config += " "; } },
        { "version", [](ShareReport& r) { r.link.version = "8"; } },
        { "customer", [](ShareReport& r) { r.link.customer_name = "Cafe Muller"; } },
        { "hostname", [](ShareReport& r) { r.link.hostname.clear(); } },
        { "appAccess", [](ShareReport& r) { r.link.app_access = false; } },
        { "appPort", [](ShareReport& r) { r.link.app_port = 8081; } },
        { "appHttps", [](ShareReport& r) { r.link.app_https = true; } },
        { "appRoute", [](ShareReport& r) { r.link.app_route = "Host"; } },
        { "appUrl", [](ShareReport& r) { r.link.app_url += "/"; } },
        { "dbAccess", [](ShareReport& r) { r.link.db_access = false; } },
        { "dbPort", [](ShareReport& r) { r.link.db_port = 1434; } },
        { "dbKind", [](ShareReport& r) { r.link.db_kind = DbKind::MySql; } },
        { "remotePCs", [](ShareReport& r) { r.link.remote_pcs = 3; } },
        { "service url", [](ShareReport& r) { r.link.services[0].url.clear(); } },
        { "service public", [](ShareReport& r) { r.link.services[0].is_public = false; } },
        { "one more service", [](ShareReport& r) { r.link.services.push_back(r.link.services[0]); } },
        { "dbListening", [](ShareReport& r) { r.db_listening = false; } },
        { "appListening", [](ShareReport& r) { r.app_listening = true; } },
        { "no verdict", [](ShareReport& r) { r.database.reset(); } },
        { "verdict found", [](ShareReport& r) { r.database->found = DbKind::MySql; } },
        { "verdict version", [](ShareReport& r) { r.database->version.reset(); } },
        { "instance port", [](ShareReport& r) { r.instances[0].tcp_port = 1433; } },
        { "no instances", [](ShareReport& r) { r.instances.clear(); } },
        { "api status", [](ShareReport& r) { r.api->status = 200; } },
        { "no api", [](ShareReport& r) { r.api.reset(); } },
        { "service check problem", [](ShareReport& r) { r.service_checks[0].problem = "Nothing answers!"; } },
        { "service check gone", [](ShareReport& r) { r.service_checks.clear(); } },
    };
    EXPECT_EQ(full_report(), full_report());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ShareReport changed = full_report();
        change(changed);
        EXPECT_NE(changed, full_report());
    }
}

TEST(ConnectionViewJson, SixMembersThenStatusShareAndCheck)
{
    ConnectionView bare { client("a1b2c3d4e5f6", 14333) };
    EXPECT_EQ(compact(connection_view_json(bare)),
        R"({"id":"a1b2c3d4e5f6","kind":{"type":"database","port":14333,"db":"sqlserver"},"customerName":"Customer",)"
        R"("pcName":"SERVER-PC","server":"127.0.0.1,1","createdAt":"2023-11-14T22:13:20Z","status":null,"share":null,"check":null})");

    ShareReport report;
    report.link.version = "2";
    ConnectionView full { share("0123456789ab", "u-1"),
        ConnectionStatus { ConnectionState::CutOff, "Disabled.", UtcTime { 1'700'000'000, 250'000'000 } }, report,
        DbCheck { DbVerdict { .ok = false, .problem = "No." }, UtcTime { 1'700'000'001, 0 } } };
    EXPECT_EQ(compact(connection_view_json(full)),
        R"({"id":"0123456789ab","kind":{"type":"share","user":"u-1"},"customerName":"Customer","pcName":"THIS-PC",)"
        R"("server":"acme.example","createdAt":"2023-11-14T22:13:20Z",)"
        R"("status":{"state":"cutOff","message":"Disabled.","since":"2023-11-14T22:13:20.250Z"},)"
        R"("share":{"version":"2","customerName":"","hostname":"","appAccess":false,"appPort":0,"appHttps":false,)"
        R"("appRoute":"","appUrl":"","dbAccess":false,"dbPort":0,"dbKind":"sqlserver","remotePCs":0,"services":[],)"
        R"("dbListening":false,"appListening":false,"database":null,"instances":[],"api":null,"serviceChecks":[]},)"
        R"("check":{"ok":false,"product":null,"version":null,"problem":"No.","found":null,"at":"2023-11-14T22:13:21Z"}})");

    EXPECT_EQ(*write_connection_views({}), "[]");
    EXPECT_EQ(*write_connection_views({ bare, bare }),
        "[" + compact(connection_view_json(bare)) + "," + compact(connection_view_json(bare)) + "]");
}

TEST(CoreCreate, MakesTheDataFolderWithItsParentsOrNamesIt)
{
    TempDir temp;
    Runtime runtime { 1, 1 };
    const auto nested = temp.path() / "a" / "b" / "data";
    auto made = Core::create(nested, fake_frpc, Notifier {}, runtime);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    // An existing folder is fine.
    EXPECT_TRUE(Core::create(nested, fake_frpc, Notifier {}, runtime));

    write_file(temp.path() / "file", "x");
    const auto blocked = temp.path() / "file" / "data";
    auto failed = Core::create(blocked, fake_frpc, Notifier {}, runtime);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "create " + blocked.string());
    EXPECT_NE(failed.error().cause.find("(os error "), std::string::npos) << failed.error().cause;
    runtime.stop();
}

TEST(CoreList, JoinsEachStoredRecordWithItsOwnStateOnly)
{
    Harness h;
    auto empty = h.core.list();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(std::filesystem::exists(h.store().connections_path()));

    h.add_client(client("c1", 15001), "hang\n");
    h.add_share(share("s1"), "");
    h.add_client(client("c2", 15002), "hang\n");
    h.core.supervisor().set_status("c2", ConnectionState::Error, "Broken.");
    ShareReport report;
    report.link.version = "5";
    EXPECT_TRUE(h.core.put_share_report("s1", report));
    EXPECT_TRUE(h.core.put_db_check("c2", DbCheck { DbVerdict { .ok = true }, utc_now() }));
    // State of ids that are not stored is kept but not listed.
    h.core.put_share_report("ghost", report);
    h.core.put_db_check("ghost", DbCheck {});
    h.core.supervisor().set_status("ghost", ConnectionState::Connected, std::nullopt);

    auto views = h.core.list();
    ASSERT_TRUE(views) << views.error().text();
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].connection, client("c1", 15001));
    EXPECT_FALSE((*views)[0].status || (*views)[0].share || (*views)[0].check);
    EXPECT_EQ((*views)[1].connection.id, "s1");
    EXPECT_EQ((*views)[1].share, report);
    EXPECT_FALSE((*views)[1].status || (*views)[1].check);
    EXPECT_EQ((*views)[2].connection.id, "c2");
    ASSERT_TRUE((*views)[2].status);
    EXPECT_EQ((*views)[2].status->message, "Broken.");
    ASSERT_TRUE((*views)[2].check);
    EXPECT_TRUE((*views)[2].check->verdict.ok);
    EXPECT_FALSE((*views)[2].share);

    write_file(h.store().connections_path(), "[{]");
    auto damaged = h.core.list();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(), "read connections.json");
}

// list_connections answers Core::list_text: the same bytes as the views written one by one, at
// every step, whatever the texts hold and however the file or the maps changed in between.
TEST(CoreList, TheAnswerTextIsTheListWritten)
{
    Harness h;
    const auto written = [&] {
        auto views = h.core.list();
        EXPECT_TRUE(views) << views.error().text();
        return *write_connection_views(*views);
    };
    ShareReport report = full_report();
    Connection odd = client("0000000000c3", 15003);
    odd.customer_name = "Zoë \"Ärzte\"\\ \n\t\x01 日本";
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Step> steps {
        { "no file", [] {} },
        { "one client, no state", [&] { h.add_client(client("0000000000c1", 15001), "hang\n"); } },
        { "a share and a client with odd texts",
            [&] {
                h.add_share(share("0000000000a1"), "");
                h.add_client(odd, "hang\n");
            } },
        { "statuses with and without advice",
            [&] {
                h.core.supervisor().set_status("0000000000c1", ConnectionState::Connected, std::nullopt);
                h.core.supervisor().set_status(
                    "0000000000c3", ConnectionState::Error, "Port \"15003\" is\nin use \x02 ✓.");
                h.core.supervisor().set_status("0000000000a1", ConnectionState::CutOff, "Disabled.");
            } },
        { "a report and a check",
            [&] {
                h.core.put_share_report("0000000000a1", report);
                h.core.put_db_check("0000000000c3",
                    DbCheck { DbVerdict { .ok = false, .problem = "No \"SQL\".", .found = DbKind::MySql }, utc_now() });
            } },
        { "a newer report, a check for an id not stored",
            [&] {
                report.link.version = "8";
                h.core.put_share_report("0000000000a1", report);
                h.core.put_db_check("00000000dead", DbCheck {});
            } },
        { "the file changed under the program",
            [&] {
                auto stored = h.store().load();
                ASSERT_TRUE(stored);
                std::swap((*stored)[0], (*stored)[2]);
                (*stored)[1].customer_name = "Renamed";
                write_file(h.store().connections_path(), *write_connections(*stored));
            } },
        { "one removed", [&] { ASSERT_TRUE(run_sync(h.runtime, h.core.remove("0000000000c1"))); } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto text = h.core.list_text();
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, written());
        EXPECT_EQ(*h.core.list_text(), *text) << "a second list without a change";
    }

    write_file(h.store().connections_path(), "[{]");
    auto damaged = h.core.list_text();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().text(), "read connections.json");
}

TEST(CoreMaps, ReportsAndChecksSayWhetherTheyChanged)
{
    Harness h;
    ShareReport report;
    report.link.version = "1";
    EXPECT_TRUE(h.core.put_share_report("s", report));
    EXPECT_FALSE(h.core.put_share_report("s", report));
    report.link.config = "changed";
    EXPECT_TRUE(h.core.put_share_report("s", report));
    EXPECT_EQ(h.core.share_report("s"), report);

    // The time of a check is not part of it.
    const DbCheck first { DbVerdict { .ok = false, .problem = "x" }, UtcTime { 1, 0 } };
    EXPECT_TRUE(h.core.put_db_check("c", first));
    EXPECT_FALSE(h.core.put_db_check("c", DbCheck { first.verdict, UtcTime { 2, 0 } }));
    EXPECT_EQ(h.core.db_check("c")->at, (UtcTime { 2, 0 }));
    EXPECT_TRUE(h.core.put_db_check("c", DbCheck { DbVerdict { .ok = true }, UtcTime { 3, 0 } }));
}

} // namespace
} // namespace kavel
