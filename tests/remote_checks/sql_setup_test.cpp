// The SQL Server set-up through a fake "powershell" on PATH: the fake takes the encoded script out
// of the wrapper it was given, decodes it with the system's own base64 and iconv, keeps what it
// got in files, and exits with the code the test asks for.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks/sql_setup.hpp"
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
    for (const std::string& name : std::vector<std::string> { "SQL EXPRESS", "SQL\"X", "SQL'X", "SQL-X", "SQL\u00c4X", "a'; Remove-Item C:\\ -Recurse; '",
             "SQL\nX", "SQL\r\nX", "SQL`X", "SQL\u2019X", std::string("SQL\0X", 5), "SQL.X", "SQL\\X" }) {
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
        EXPECT_EQ(result.error().text(),
            "SQL Server was not changed: the admin prompt was declined, or the change failed.");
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
