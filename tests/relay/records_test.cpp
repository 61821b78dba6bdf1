#include <gtest/gtest.h>

#include "relay/records.hpp"

namespace kavel {
namespace {

constexpr std::string_view full_link_config = R"({
  "config": "[common]\nserver_addr = \"relay\"\n",
  "version": "v7",
  "customerName": "Müller GmbH",
  "hostname": "mueller.example",
  "appAccess": true,
  "appPort": 8080,
  "appHttps": true,
  "appRoute": "host",
  "appUrl": "https://api.mueller.example",
  "dbAccess": true,
  "dbPort": 1433,
  "dbKind": "postgres",
  "remotePCs": 4294967295,
  "services": [
    {"name": "files", "port": 9000, "https": true, "public": true, "url": "https://files.example"},
    {"name": "bare", "port": 0}
  ]
})";

TEST(RelayRecords, LinkConfigReadsEveryField)
{
    auto link = read_link_config(full_link_config);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->config, "[common]\nserver_addr = \"relay\"\n");
    EXPECT_EQ(link->version, "v7");
    EXPECT_EQ(link->customer_name, "Müller GmbH");
    EXPECT_EQ(link->hostname, "mueller.example");
    EXPECT_TRUE(link->app_access);
    EXPECT_EQ(link->app_port, 8080);
    EXPECT_TRUE(link->app_https);
    EXPECT_EQ(link->app_route, "host");
    EXPECT_EQ(link->app_url, "https://api.mueller.example");
    EXPECT_TRUE(link->db_access);
    EXPECT_EQ(link->db_port, 1433);
    EXPECT_EQ(link->db_kind, DbKind::Postgres);
    EXPECT_EQ(link->remote_pcs, 4294967295u);
    const std::vector<LinkService> services = {
        { "files", 9000, true, true, "https://files.example" },
        { "bare", 0, false, false, "" },
    };
    EXPECT_EQ(link->services, services);
}

TEST(RelayRecords, LinkConfigWithOnlyTheRequiredFieldsTakesTheDefaults)
{
    auto link = read_link_config(R"({"config":"c","version":"","appAccess":false,"dbAccess":true,"remotePCs":0})");
    ASSERT_TRUE(link) << link.error().text();
    LinkConfig expected;
    expected.config = "c";
    expected.db_access = true;
    EXPECT_EQ(*link, expected);
    EXPECT_EQ(link->db_kind, DbKind::SqlServer);
    EXPECT_TRUE(link->services.empty());
}

TEST(RelayRecords, UnknownKeysAreSkippedWhateverTheirValue)
{
    auto link = read_link_config(R"({"extra":{"deep":[1,null,{"x":true}]},"config":"c","version":"1","appAccess":false,
        "dbAccess":false,"remotePCs":1,"sync":null,"services":[{"name":"s","port":1,"note":null}]})");
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->services.size(), 1u);
    auto redeemed = read_redeemed(
        R"({"customerName":"c","pcName":"p","visitor":{"bindPort":5000,"config":"v","x":1},"server":"s","new":"field"})");
    ASSERT_TRUE(redeemed) << redeemed.error().text();
    EXPECT_EQ(redeemed->visitor, (Visitor { 5000, "v" }));
    EXPECT_EQ(redeemed->db_kind, DbKind::SqlServer);
}

TEST(RelayRecords, UnknownKeysMayRepeatAndHoldRepeats)
{
    const std::string required = R"("config":"c","version":"1","appAccess":true,"dbAccess":true,"remotePCs":2)";
    const std::string repeats[] = {
        R"("x":1,"x":2,)",
        R"("x":{"y":1,"y":[2]},)",
        R"("x":[{"y":1,"y":2}],"x":null,)",
        R"("services":[{"name":"s","port":1,"note":1,"note":{"a":1,"a":2}}],)",
    };
    for (const auto& extra : repeats) {
        SCOPED_TRACE(extra);
        auto link = read_link_config("{" + extra + required + "}");
        ASSERT_TRUE(link) << link.error().text();
        EXPECT_EQ(link->remote_pcs, 2u);
        EXPECT_EQ(link->config, "c");
    }
    auto activated = read_activated(
        R"({"customerName":"c","hostname":"h","frp":{"user":"u","secret":"s","hint":1,"hint":2},"v":[],"v":{}})");
    ASSERT_TRUE(activated) << activated.error().text();
    EXPECT_EQ(activated->frp, (LinkSecret { "u", "s" }));
    auto redeemed = read_redeemed(
        R"({"customerName":"c","pcName":"p","visitor":{"bindPort":1,"config":"v","t":1,"t":1},"server":"s","t":{"t":1,"t":1}})");
    ASSERT_TRUE(redeemed) << redeemed.error().text();
    EXPECT_EQ(redeemed->visitor, (Visitor { 1, "v" }));
}

TEST(RelayRecords, RecordsReadFromArraysOfTheirFieldValues)
{
    // Thirteen values: the last field, services, takes its default.
    auto link = read_link_config(R"(["c","v","name","host",true,8080,true,"host","url",true,1433,"mysql",2])");
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->hostname, "host");
    EXPECT_EQ(link->app_port, 8080);
    EXPECT_EQ(link->db_kind, DbKind::MySql);
    EXPECT_EQ(link->remote_pcs, 2u);
    EXPECT_TRUE(link->services.empty());
    // Too short where a required field is missing: the record's name and its number of fields.
    auto short_link = read_link_config(R"(["c","v","name","host"])");
    ASSERT_FALSE(short_link);
    EXPECT_EQ(short_link.error().text(), "invalid length 4, expected struct LinkConfig with 14 elements");
    auto activated = read_activated(R"(["Customer","host.example",["user-1","s3cret"]])");
    ASSERT_TRUE(activated) << activated.error().text();
    EXPECT_EQ(activated->frp, (LinkSecret { "user-1", "s3cret" }));
}

struct Unreadable {
    const char* label;
    std::string_view text;
    std::string_view fault; // a part of the reader's description
};

TEST(RelayRecords, AnyFaultMakesTheWholeAnswerUnreadable)
{
    const std::string required = R"("config":"c","version":"1","appAccess":true,"dbAccess":true,"remotePCs":2)";
    auto with = [&](std::string member) { return "{" + required + "," + member + "}"; };
    const std::string cases_text[] = {
        R"({"version":"1","appAccess":true,"dbAccess":true,"remotePCs":2})",
        R"({"config":"c","version":1,"appAccess":true,"dbAccess":true,"remotePCs":2})",
        with(R"("dbKind":"oracle")"),
        with(R"("dbKind":"MySQL")"),
        with(R"("appUrl":null)"),
        with(R"("appPort":null)"),
        with(R"("dbKind":null)"),
        with(R"("services":null)"),
        with(R"("appPort":65536)"),
        with(R"("appPort":-1)"),
        with(R"("dbPort":80.5)"),
        with(R"("dbPort":80.0)"),
        with(R"("appHttps":"yes")"),
        with(R"("services":[{"name":"s"}])"),
        with(R"("services":[{"name":"s","port":1,"https":null}])"),
        with(R"("services":{"name":"s","port":1})"),
        with(R"("remotePCs":3)"),
        R"({"config":"c","version":"1","appAccess":true,"dbAccess":true,"remotePCs":4294967296})",
        with(R"("hostname":"a","hostname":"b")"),
        "{" + required + "} x",
        "{" + required + "}{}",
        "{" + required,
        "",
        "[]",
        "\"config\"",
        "null",
        R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])",
    };
    const std::string_view faults[] = {
        "missing field `config`",
        "expected a string for `version`",
        "oracle",
        "MySQL",
        "invalid type: null, expected a string for `appUrl`",
        "`appPort`",
        "null",
        "`services`",
        "out of range for `appPort`",
        "out of range for `appPort`",
        "`dbPort`",
        "`dbPort`",
        "`appHttps`",
        "missing field `port`",
        "`https`",
        "`services`",
        "duplicate field `remotePCs`",
        "out of range for `remotePCs`",
        "duplicate field `hostname`",
        "parse error",
        "parse error",
        "parse error",
        "parse error",
        "invalid length 0, expected struct LinkConfig with 14 elements",
        "expected struct LinkConfig",
        "expected struct LinkConfig",
        "expected struct LinkConfig with 14 elements",
    };
    static_assert(std::size(cases_text) == std::size(faults));
    for (size_t i = 0; i < std::size(cases_text); ++i) {
        SCOPED_TRACE(cases_text[i]);
        auto link = read_link_config(cases_text[i]);
        ASSERT_FALSE(link);
        EXPECT_NE(link.error().text().find(faults[i]), std::string::npos) << link.error().text();
    }
}

TEST(RelayRecords, NestedRecordsAreAsStrictAsTheirParents)
{
    struct Case {
        std::string_view text;
        std::string_view fault;
    };
    const Case activated[] = {
        { R"({"customerName":"c","hostname":"h"})", "missing field `frp`" },
        { R"({"customerName":"c","hostname":"h","frp":{"user":"u"}})", "missing field `secret`" },
        { R"({"customerName":"c","hostname":"h","frp":"u:s"})", "expected struct LinkSecret" },
        { R"({"customerName":"c","hostname":"h","frp":null})", "expected struct LinkSecret" },
        { R"({"customerName":null,"hostname":"h","frp":{"user":"u","secret":"s"}})", "`customerName`" },
        { R"({"customerName":"c","hostname":"h","frp":{"user":"u","secret":"s","user":"v"}})",
            "duplicate field `user`" },
        { R"({"frp":{"user":"u","secret":"s"},"customerName":"c","hostname":"h","frp":{}})", "duplicate field `frp`" },
    };
    for (const auto& c : activated) {
        SCOPED_TRACE(c.text);
        auto read = read_activated(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text().find(c.fault), std::string::npos) << read.error().text();
    }
    const Case redeemed[] = {
        { R"({"customerName":"c","pcName":"p","server":"s"})", "missing field `visitor`" },
        { R"({"customerName":"c","pcName":"p","visitor":{"config":"v"},"server":"s"})", "missing field `bindPort`" },
        { R"({"customerName":"c","pcName":"p","visitor":{"bindPort":70000,"config":"v"},"server":"s"})", "`bindPort`" },
        { R"({"customerName":"c","pcName":"p","visitor":[],"server":"s"})", "expected struct Visitor with 2 elements" },
        { R"({"customerName":"c","pcName":"p","visitor":{"bindPort":1,"config":"v"},"server":"s","dbKind":"sqlServer"})",
            "sqlServer" },
        { R"({"customerName":"c","visitor":{"bindPort":1,"config":"v"},"server":"s"})", "missing field `pcName`" },
        { R"({"customerName":"c","pcName":"p","visitor":{"bindPort":1,"config":"v","bindPort":2},"server":"s"})",
            "duplicate field `bindPort`" },
        { R"({"customerName":"c","pcName":"p","visitor":{"bindPort":1,"config":"v"},"server":"s","dbKind":{"tcp":null,"tcp":null}})",
            "duplicate field `tcp`" },
        { R"(5)", "expected struct Redeemed" },
    };
    for (const auto& c : redeemed) {
        SCOPED_TRACE(c.text);
        auto read = read_redeemed(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text().find(c.fault), std::string::npos) << read.error().text();
    }
}

TEST(RelayRecords, DbKindIsReadByTheConnectionRules)
{
    const std::pair<std::string_view, DbKind> kinds[] = {
        { R"("sqlserver")", DbKind::SqlServer },
        { R"("mysql")", DbKind::MySql },
        { R"("postgres")", DbKind::Postgres },
        { R"("mongodb")", DbKind::MongoDb },
        { R"("tcp")", DbKind::Tcp },
        { R"({"mysql":null})", DbKind::MySql },
    };
    for (const auto& [text, kind] : kinds) {
        SCOPED_TRACE(text);
        const std::string body
            = std::string(R"({"customerName":"c","pcName":"p","visitor":{"bindPort":1,"config":"v"},)")
            + R"("server":"s","dbKind":)" + std::string(text) + "}";
        auto read = read_redeemed(body);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->db_kind, kind);
    }
}

TEST(RelayRecords, TypeFaultsOutrankMissingFieldsInTheDescription)
{
    auto link = read_link_config(R"({"version":5})");
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().text().find("`version`"), std::string::npos) << link.error().text();
}

} // namespace
} // namespace kavel
