// The SQL Server set-up through a fake "powershell" on PATH: the fake takes the encoded script out
// of the wrapper it was given, decodes it with the system's own base64 and iconv, keeps what it
// got in files, and exits with the code the test asks for. The command fix_sql runs on a Core
// whose share link task talks to the fake relay, so a restart of the link shows as a new fetch.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fix_sql.hpp"
#include "core_harness.hpp"
#include "test_files.hpp"

using namespace kavel;
namespace fx = kavel::fixtures;

namespace {

// Exits with the code in exit-code; records argc, each argument, the Base64 text, its bytes and
// the script decoded from UTF-16LE.
constexpr std::string_view kFakePowershell = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
printf '%s' "$#" > "$dir/argc"
i=0
for arg in "$@"; do i=$((i + 1)); printf '%s' "$arg" > "$dir/arg$i"; done
printf '%s' "$3" | sed -n "s/.*'-EncodedCommand','\([^']*\)'.*/\1/p" | tr -d '\n' > "$dir/base64"
base64 -d < "$dir/base64" > "$dir/script.utf16"
iconv -f UTF-16LE -t UTF-8 < "$dir/script.utf16" > "$dir/script.txt"
: > "$dir/finished"
exit "$(cat "$dir/exit-code")"
)sh";

class SqlSetup : public ::testing::Test {
protected:
    fx::TempDir dir;

    void install_powershell(int exit_code)
    {
        fx::write_file(dir.path() / "powershell", std::string(kFakePowershell));
        std::filesystem::permissions(dir.path() / "powershell", std::filesystem::perms::owner_all);
        fx::write_file(dir.path() / "exit-code", std::to_string(exit_code));
    }
    bool ran() const { return std::filesystem::exists(dir.path() / "argc"); }
    std::string file(const std::string& name) const { return fx::read_file(dir.path() / name); }
    std::vector<std::string> script_lines() const
    {
        std::vector<std::string> lines;
        std::string text = file("script.txt");
        size_t start = 0;
        for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
            lines.push_back(text.substr(start, lf - start));
        EXPECT_EQ(start, text.size()) << "the last line must end with a line feed";
        return lines;
    }
};

std::string wrapper_around(const std::string& base64)
{
    return "try { $p = Start-Process powershell -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ErrorAction Stop "
           "-ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','"
        + base64 + "'; exit $p.ExitCode } catch { exit 1223 }";
}

} // namespace

TEST_F(SqlSetup, NamedInstanceScriptAsPowershellDecodesIt)
{
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    ASSERT_TRUE(set_sql_tcp_port("SQLEXPRESS", 1433));

    EXPECT_EQ(file("argc"), "3");
    EXPECT_EQ(file("arg1"), "-NoProfile");
    EXPECT_EQ(file("arg2"), "-Command");
    EXPECT_EQ(file("arg3"), wrapper_around(file("base64")));
    const std::vector<std::string> expected {
        "$ErrorActionPreference = 'Stop'",
        "$id = (Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL').'SQLEXPRESS'",
        "$tcp = \"HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\$id\\MSSQLServer\\SuperSocketNetLib\\Tcp\"",
        "Set-ItemProperty $tcp -Name Enabled -Value 1",
        "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpDynamicPorts -Value ''",
        "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpPort -Value '1433'",
        "Restart-Service 'MSSQL$SQLEXPRESS' -Force",
    };
    EXPECT_EQ(script_lines(), expected);
    EXPECT_EQ(file("script.txt").find('\r'), std::string::npos);
    // Two bytes for every character: the script is all ASCII, so every high byte is zero.
    EXPECT_EQ(file("script.utf16").size(), 2 * file("script.txt").size());
    EXPECT_EQ(file("base64").size() % 4, 0u);
}

TEST_F(SqlSetup, DefaultInstanceInAnyCaseRestartsMssqlserver)
{
    for (const std::string name : { "MSSQLSERVER", "mssqlserver", "MsSqlServer" }) {
        install_powershell(0);
        fx::ScopedPath path(dir.path().string());
        ASSERT_TRUE(set_sql_tcp_port(name, 14330)) << name;
        const auto lines = script_lines();
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_TRUE(lines[1].ends_with(").'" + name + "'")) << lines[1];
        EXPECT_EQ(lines[5], "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpPort -Value '14330'");
        EXPECT_EQ(lines[6], "Restart-Service 'MSSQLSERVER' -Force");
    }
}

TEST_F(SqlSetup, NamesWithOtherCharactersRunNothing)
{
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    for (const std::string& name : std::vector<std::string> { "SQL EXPRESS", "SQL\"X", "SQL'X", "SQL-X", "SQL\u00c4X",
             "a'; Remove-Item C:\\ -Recurse; '", "SQL\nX", "SQL\r\nX", "SQL`X", "SQL\u2019X", std::string("SQL\0X", 5),
             "SQL.X", "SQL\\X" }) {
        const auto result = set_sql_tcp_port(name, 1433);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().text(), "That instance name cannot be set up from here.");
    }
    EXPECT_FALSE(ran());
}

TEST_F(SqlSetup, NameRuleAcceptsLettersDigitsDollarUnderscoreAndEmpty)
{
    for (std::string_view name : { "", "SQLEXPRESS", "sql_2022", "A$B", "$", "_9" })
        EXPECT_TRUE(is_settable_instance_name(name)) << name;
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    ASSERT_TRUE(set_sql_tcp_port("", 1));
    EXPECT_EQ(script_lines()[6], "Restart-Service 'MSSQL$' -Force");
}

TEST_F(SqlSetup, ExitCodesOtherThanZeroMeanNotChanged)
{
    for (int code : { 1, 1223, 2 }) {
        install_powershell(code);
        fx::ScopedPath path(dir.path().string());
        const auto result = set_sql_tcp_port("SQLEXPRESS", 1433);
        ASSERT_FALSE(result) << code;
        EXPECT_EQ(
            result.error().text(), "SQL Server was not changed: the admin prompt was declined, or the change failed.");
    }
}

TEST_F(SqlSetup, NoPowershellOnPath)
{
    fx::ScopedPath path(dir.path().string());
    const auto result = set_sql_tcp_port("SQLEXPRESS", 1433);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Could not start PowerShell: No such file or directory (os error 2)");
}

TEST(SqlSetupEncoding, Utf16LittleEndianBase64)
{
    // Known values: "A" is 41 00; "é" (U+00E9) is E9 00; U+1F600 is the pair D83D DE00.
    EXPECT_EQ(encode_powershell_command(""), "");
    EXPECT_EQ(encode_powershell_command("A"), "QQA=");
    EXPECT_EQ(encode_powershell_command("AB"), "QQBCAA==");
    EXPECT_EQ(encode_powershell_command("\u00e9"), "6QA=");
    EXPECT_EQ(encode_powershell_command("\U0001F600"), "PdgA3g==");
    EXPECT_EQ(encode_powershell_command("exit 0\n"), "ZQB4AGkAdAAgADAACgA=");
}

namespace {

using namespace kavel::test;

const std::string kTurnOn = "Turn on remote database access for SQL Server in Tovrin Kavel first.";
const std::string kNotChanged = "SQL Server was not changed: the admin prompt was declined, or the change failed.";

json::Value link_answer(json::Value settings)
{
    json::Value value = json::Value::object();
    value["config"] = share_up_script;
    value["version"] = "1";
    value["appAccess"] = false;
    value["remotePCs"] = 1;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        value[it.key()] = it.value();
    return value;
}

ShareReport report_with(bool db_access, DbKind kind, uint16_t port)
{
    ShareReport report;
    report.link.config = share_up_script;
    report.link.version = "1";
    report.link.db_access = db_access;
    report.link.db_kind = kind;
    report.link.db_port = port;
    return report;
}

} // namespace

// fix_sql on a running share: its link task fetched once at its start and waits a minute before
// the next fetch, so any further fetch within the test comes from a restart.
class FixSql : public SqlSetup {
protected:
    Harness h { check_timings() };
    const std::string fetches = "/api/link/config";

    void SetUp() override
    {
        h.relay.answer(fetches,
            fake::record(link_answer({ { "dbAccess", true }, { "dbKind", "sqlserver" }, { "dbPort", 1433 } }).dump()));
        h.add_share(share("5a0000000001"));
        h.core.start(*h.stored("5a0000000001"));
        ASSERT_TRUE(eventually([&] { return h.core.share_report("5a0000000001").has_value(); }));
        ASSERT_EQ(h.relay.count(fetches), 1u);
    }
    std::future<Result<json::Value>> fix(std::string id, std::string instance)
    {
        return asio::co_spawn(
            h.runtime.executor(), fix_sql(h.core, std::move(id), std::move(instance)), asio::use_future);
    }
    std::string fix_text(std::string id, std::string instance)
    {
        return error_text(fix(std::move(id), std::move(instance)).get());
    }
};

TEST_F(FixSql, SuccessAnswersAfterTheWaitAndTheRestartOfTheLink)
{
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    auto answer = fix("5a0000000001", "SQLEXPRESS");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "finished"); }));
    const auto script_done = std::chrono::steady_clock::now();
    // Still waiting for the restarted service: no answer and no new link yet.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(h.relay.count(fetches), 1u);

    const auto result = answer.get();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(*result, json::Value(nullptr));
    EXPECT_GE(answered - script_done, h.core.timings().fix_sql_wait - 100ms);
    // The port came from the report; the script is the one for SQLEXPRESS.
    const auto lines = script_lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[1].ends_with(").'SQLEXPRESS'")) << lines[1];
    EXPECT_EQ(lines[5], "Set-ItemProperty \"$tcp\\IPAll\" -Name TcpPort -Value '1433'");
    EXPECT_EQ(lines[6], "Restart-Service 'MSSQL$SQLEXPRESS' -Force");
    // A new link task fetches at once, long before the old one's next pass.
    EXPECT_TRUE(eventually([&] { return h.relay.count(fetches) == 2; }, 10s));
    EXPECT_TRUE(h.core.has_task("5a0000000001"));
}

TEST_F(FixSql, FailuresLeaveTheLinkAlone)
{
    struct Case {
        std::optional<int> exit_code; // none: no powershell on PATH
        std::string instance, text;
        bool runs;
    };
    const Case cases[] = {
        { 1223, "SQLEXPRESS", kNotChanged, true },
        { 1, "MSSQLSERVER", kNotChanged, true },
        { std::nullopt, "SQLEXPRESS", "Could not start PowerShell: No such file or directory (os error 2)", false },
        { 0, "SQL EXPRESS", "That instance name cannot be set up from here.", false },
        { 0, "x'; Restart-Computer; '", "That instance name cannot be set up from here.", false },
        { 0, "SQL\r\nX", "That instance name cannot be set up from here.", false },
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        if (c.exit_code)
            install_powershell(*c.exit_code);
        fx::ScopedPath path(dir.path().string());
        EXPECT_EQ(fix_text("5a0000000001", c.instance), c.text) << c.instance;
        EXPECT_EQ(ran(), c.runs) << c.instance;
    }
    std::this_thread::sleep_for(3 * h.core.timings().fix_sql_wait);
    EXPECT_EQ(h.relay.count(fetches), 1u);
    EXPECT_TRUE(h.core.has_task("5a0000000001"));
}

TEST_F(FixSql, RefusedWithoutRemoteSqlServerAccessAndNothingRuns)
{
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    h.add_share(share("ab0000000001"));
    h.core.put_share_report("ab0000000001", report_with(true, DbKind::MySql, 3306));
    h.add_share(share("ab0000000002"));
    h.core.put_share_report("ab0000000002", report_with(true, DbKind::SqlServer, 0));
    h.add_share(share("ab0000000003"));
    h.core.put_share_report("ab0000000003", report_with(false, DbKind::SqlServer, 1433));
    h.add_share(share("ab0000000004"));
    h.add_client(client("ab0000000005", 14333, DbKind::SqlServer, relay_server));
    for (const std::string id : { "ab0000000001", "ab0000000002", "ab0000000003", "ab0000000004", "ab0000000005" })
        EXPECT_EQ(fix_text(id, "SQLEXPRESS"), kTurnOn) << id;
    EXPECT_EQ(fix_text("unknown", "SQLEXPRESS"), "Connection not found.");
    EXPECT_FALSE(ran());
    EXPECT_EQ(h.relay.count(fetches), 1u);

    h.corrupt_store();
    EXPECT_EQ(fix_text("5a0000000001", "SQLEXPRESS"), "read connections.json");
    EXPECT_FALSE(ran());
}

// A share removed while the set-up waits for its service is not brought back by the restart.
TEST_F(FixSql, ShareRemovedDuringTheWaitStaysRemoved)
{
    install_powershell(0);
    fx::ScopedPath path(dir.path().string());
    auto answer = fix("5a0000000001", "SQLEXPRESS");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "finished"); }));
    ASSERT_TRUE(run_sync(h.runtime, h.core.remove("5a0000000001")));
    const auto result = answer.get();
    ASSERT_TRUE(result) << error_text(result);
    std::this_thread::sleep_for(3 * h.core.timings().fix_sql_wait);
    EXPECT_FALSE(h.core.has_task("5a0000000001"));
    EXPECT_EQ(h.relay.count(fetches), 1u);
    EXPECT_FALSE(h.core.supervisor().status("5a0000000001"));
}
