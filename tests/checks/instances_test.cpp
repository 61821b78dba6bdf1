// SQL Server instance discovery: the registry tool's output and fake "reg" and "sc" on PATH that
// print recorded Windows output.

#include <cstdlib>

#include <gtest/gtest.h>

#include "checks/instances.hpp"
#include "checks/share_checks.hpp"
#include "test_files.hpp"

using namespace kavel;
namespace fx = kavel::fixtures;

namespace {

const std::string kBase = "HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server";

// Output as reg.exe prints it: CR LF line ends, a blank line, the key, four-blank indents.
std::string reg_output(const std::string& key, const std::vector<std::string>& lines)
{
    std::string out = "\r\n" + key + "\r\n";
    for (const auto& line : lines)
        out += "    " + line + "\r\n";
    return out + "\r\n";
}

std::string sc_output(const std::string& service, const std::string& state)
{
    return "\r\nSERVICE_NAME: " + service
        + " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
          "        STATE              : "
        + state
        + " \r\n                                (STOPPABLE, PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
          "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

std::string tcp_key(const std::string& id) { return kBase + "\\" + id + "\\MSSQLServer\\SuperSocketNetLib\\Tcp"; }

class Instances : public ::testing::Test {
protected:
    fx::TempDir dir;
    fx::FakeTools tools { dir.path() };
    std::string path_with_tools() { return dir.path().string() + ":" + std::getenv("PATH"); }
};

} // namespace

TEST(RegistryText, ValueLines)
{
    struct Case {
        std::string line;
        std::optional<RegEntry> entry;
    };
    const Case cases[] = {
        { "    MSSQLSERVER    REG_SZ    MSSQL16.MSSQLSERVER", RegEntry { "MSSQLSERVER", "MSSQL16.MSSQLSERVER" } },
        { "    Enabled    REG_DWORD    0x1", RegEntry { "Enabled", "0x1" } },
        { "    TcpPort    REG_SZ", RegEntry { "TcpPort", "" } },
        { "\tDisplay   Name\tREG_SZ   SQL    Server   2022 ", RegEntry { "Display Name", "SQL Server 2022" } },
        { "REG_SZ value", RegEntry { "", "value" } },
        { "    Name    REG_    x", RegEntry { "Name", "x" } },
        { "    Name    REG_SZ    REG_SZ", RegEntry { "Name", "REG_SZ" } },
        { "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL", std::nullopt },
        { "    Name    reg_sz    x", std::nullopt },
        { "    Name    REG    x", std::nullopt },
        { "", std::nullopt },
        { "   \t  ", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_reg_line(c.line), c.entry) << c.line;

    const auto entries
        = parse_reg_output("\r\nKEY\r\n    A    REG_SZ    1\r\n    B    REG_SZ    2\n    C    REG_SZ    3");
    EXPECT_EQ(entries, (std::vector<RegEntry> { { "A", "1" }, { "B", "2" }, { "C", "3" } }));
    EXPECT_TRUE(parse_reg_output("").empty());
}

TEST(RegistryText, Ports)
{
    const std::pair<std::string, uint16_t> cases[] = {
        { "1433", 1433 },
        { " 1433 ", 1433 },
        { "1433,1434", 1433 },
        { " 1500 , 1434", 1500 },
        { "+1433", 1433 },
        { "0x1", 1 },
        { "0x0", 0 },
        { "0x599", 1433 },
        { "0xFFFF", 65535 },
        { "0xffff", 65535 },
        { "0x+5", 5 },
        { "0x10000", 0 },
        { "0x", 0 },
        { "0x+", 0 },
        { "0xg", 0 },
        { "0X1", 0 },
        { "0x 1", 0 },
        { "65535", 65535 },
        { "65536", 0 },
        { "70000", 0 },
        { "", 0 },
        { ",1433", 0 },
        { "-1", 0 },
        { "++1", 0 },
        { "14 33", 0 },
        { "1433a", 0 },
        { "0001433", 1433 },
        { "99999999999999999999", 0 },
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(parse_port(text), port) << '"' << text << '"';
}

TEST(RegistryText, ServiceNames)
{
    EXPECT_EQ(sql_service_name("MSSQLSERVER"), "MSSQLSERVER");
    EXPECT_EQ(sql_service_name("mssqlserver"), "MSSQLSERVER");
    EXPECT_EQ(sql_service_name("SQLEXPRESS"), "MSSQL$SQLEXPRESS");
    EXPECT_EQ(sql_service_name("SqlExpress"), "MSSQL$SqlExpress");
}

TEST_F(Instances, DefaultAndNamedInstances)
{
    tools.answer("reg", kBase + "\\Instance Names\\SQL",
        reg_output("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL",
            { "mssqlserver    REG_SZ    MSSQL16.MSSQLSERVER", "SQLEXPRESS    REG_SZ    MSSQL15.SQLEXPRESS" }));
    tools.answer("sc", "MSSQLSERVER", sc_output("MSSQLSERVER", "4  RUNNING"));
    tools.answer("sc", "MSSQL$SQLEXPRESS", sc_output("MSSQL$SQLEXPRESS", "1  STOPPED"));
    tools.answer("reg", tcp_key("MSSQL16.MSSQLSERVER"),
        reg_output(
            tcp_key("MSSQL16.MSSQLSERVER"), { "Enabled    REG_DWORD    0x1", "ListenOnAllIPs    REG_DWORD    0x1" })
            + tcp_key("MSSQL16.MSSQLSERVER") + "\\IP1\r\n" + tcp_key("MSSQL16.MSSQLSERVER") + "\\IPAll\r\n");
    tools.answer("reg", tcp_key("MSSQL16.MSSQLSERVER") + "\\IPAll",
        reg_output(tcp_key("MSSQL16.MSSQLSERVER") + "\\IPAll",
            { "TcpDynamicPorts    REG_SZ", "TcpPort    REG_SZ    1433,1434",
                "DisplayName    REG_SZ    Any IP Address" }));
    tools.answer("reg", tcp_key("MSSQL15.SQLEXPRESS"),
        reg_output(tcp_key("MSSQL15.SQLEXPRESS"), { "enabled    REG_DWORD    0x0" }));
    tools.answer("reg", tcp_key("MSSQL15.SQLEXPRESS") + "\\IPAll",
        reg_output(
            tcp_key("MSSQL15.SQLEXPRESS") + "\\IPAll", { "TcpDynamicPorts    REG_SZ    49172", "TcpPort    REG_SZ" }));
    tools.install();
    fx::ScopedPath path(path_with_tools());

    const auto instances = list_instances();
    EXPECT_EQ(instances,
        (std::vector<SqlInstance> {
            { .name = "mssqlserver", .running = true, .tcp_enabled = true, .tcp_port = 1433, .dynamic_port = 0 },
            { .name = "SQLEXPRESS", .running = false, .tcp_enabled = false, .tcp_port = 0, .dynamic_port = 49172 },
        }));
    // One listing, then per instance one "sc" and three "reg", each run to its end in this order.
    EXPECT_EQ(tools.calls(),
        (std::vector<std::string> {
            "reg query " + kBase + "\\Instance Names\\SQL",
            "sc query MSSQLSERVER",
            "reg query " + tcp_key("MSSQL16.MSSQLSERVER"),
            "reg query " + tcp_key("MSSQL16.MSSQLSERVER") + "\\IPAll",
            "reg query " + tcp_key("MSSQL16.MSSQLSERVER") + "\\IPAll",
            "sc query MSSQL$SQLEXPRESS",
            "reg query " + tcp_key("MSSQL15.SQLEXPRESS"),
            "reg query " + tcp_key("MSSQL15.SQLEXPRESS") + "\\IPAll",
            "reg query " + tcp_key("MSSQL15.SQLEXPRESS") + "\\IPAll",
        }));
    EXPECT_EQ(fx::read_file(dir.path() / "calls.log").find('\r'), std::string::npos);
    const auto json = json::write_compact(sql_instances_json(instances)).value();
    EXPECT_EQ(json,
        R"([{"name":"mssqlserver","running":true,"tcpEnabled":true,"tcpPort":1433,"dynamicPort":0},)"
        R"({"name":"SQLEXPRESS","running":false,"tcpEnabled":false,"tcpPort":0,"dynamicPort":49172}])");
}

TEST_F(Instances, OddSpacingAndMissingValues)
{
    // Tabs, runs of blanks, a last line without a line end, and values the tools do not print.
    tools.answer(
        "reg", kBase + "\\Instance Names\\SQL", "HKEY_LOCAL_MACHINE\\X\n\tSQL2019\t\tREG_SZ\t  MSSQL15.SQL2019");
    tools.answer("sc", "MSSQL$SQL2019", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nrunning\r\n");
    tools.answer("reg", tcp_key("MSSQL15.SQL2019") + "\\IPAll", "    TcpPort    REG_SZ     1500    \r\n");
    tools.install();
    fx::ScopedPath path(path_with_tools());
    EXPECT_EQ(list_instances(),
        (std::vector<SqlInstance> { { .name = "SQL2019", .running = false, .tcp_enabled = false, .tcp_port = 1500 } }));
}

TEST_F(Instances, NoSqlServerOnThisPc)
{
    // reg prints the error for a missing key on standard error only.
    tools.install({ "reg", "sc" });
    fx::ScopedPath path(path_with_tools());
    EXPECT_TRUE(list_instances().empty());
    EXPECT_EQ(tools.calls().size(), 1u);
}

TEST_F(Instances, ToolsThatCannotStart)
{
    fx::ScopedPath path(dir.path().string()); // neither "reg" nor "sc" is there
    EXPECT_EQ(run_capture("reg", "query", "HKLM"), "");
    EXPECT_TRUE(list_instances().empty());
    EXPECT_EQ(read_instance("MSSQLSERVER", "MSSQL16.MSSQLSERVER"), (SqlInstance { .name = "MSSQLSERVER" }));
}

TEST_F(Instances, RunCaptureTakesStandardOutputOnlyDecodedLeniently)
{
    const auto script = dir.path() / "talker";
    fx::write_file(script,
        "#!/bin/sh\nprintf 'out:%s,%s\\n\\377' \"$1\" \"$2\"\necho err >&2\nread line && echo got-input\nexit 3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    fx::ScopedPath path(path_with_tools());
    EXPECT_EQ(run_capture("talker", "query", "a b;$(x)"), "out:query,a b;$(x)\n\xEF\xBF\xBD");
}
