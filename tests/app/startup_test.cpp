// Where frpc is found, and the start-up task's line.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.hpp"
#include "platform/self_update.hpp"

namespace kavel {
namespace {

namespace fs = std::filesystem;

TEST(FrpcPath, Rule)
{
    struct Case {
        std::string name;
        std::optional<std::string> variable;
        std::optional<fs::path> executable;
        fs::path expected;
    };
    const std::vector<Case> cases {
        { "variable set", "/opt/frp/frpc", fs::path("/usr/lib/kavel/tovrin-kavel-connect"), "/opt/frp/frpc" },
        { "variable empty is used as it is", "", fs::path("/usr/lib/kavel/tovrin-kavel-connect"), "" },
        { "variable kept unchanged", " ./frpc  ", fs::path("/x/y"), " ./frpc  " },
        { "variable in UTF-8", "/home/jürgen/frpc", std::nullopt, "/home/jürgen/frpc" },
        { "variable not UTF-8: beside the program", std::string("/tmp/\xff\xfe"),
            fs::path("/usr/lib/kavel/tovrin-kavel-connect"), "/usr/lib/kavel/frpc" },
        { "not set: beside the program", std::nullopt, fs::path("/usr/lib/kavel/tovrin-kavel-connect"),
            "/usr/lib/kavel/frpc" },
        { "program in the root folder", std::nullopt, fs::path("/tovrin-kavel-connect"), "/frpc" },
        { "program path without a folder", std::nullopt, fs::path("tovrin-kavel-connect"), "frpc" },
        { "program path unknown", std::nullopt, std::nullopt, "frpc" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            frpc_path_from(c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt, c.executable),
            c.expected);
    }
}

TEST(FrpcPath, ReadsTheVariableAndTheRunningProgram)
{
    const auto executable = platform::executable_path();
    ASSERT_TRUE(executable);
    ::unsetenv("KAVEL_CONNECT_FRPC");
    EXPECT_EQ(frpc_path(), executable->parent_path() / "frpc");
    ::setenv("KAVEL_CONNECT_FRPC", "", 1);
    EXPECT_EQ(frpc_path(), fs::path());
    ::setenv("KAVEL_CONNECT_FRPC", "/srv/fake-frpc", 1);
    EXPECT_EQ(frpc_path(), fs::path("/srv/fake-frpc"));
    ::setenv("KAVEL_CONNECT_FRPC", "/srv/\xc3(", 1);
    EXPECT_EQ(frpc_path(), executable->parent_path() / "frpc");
    ::unsetenv("KAVEL_CONNECT_FRPC");
}

TEST(StartConnections, LineHoldsTheOutermostTextOnly)
{
    EXPECT_EQ(start_connections_failed_line(Error { "expected value at line 1 column 1", { "read connections.json" } }),
        "start connections: read connections.json");
    EXPECT_EQ(start_connections_failed_line(Error { "Permission denied (os error 13)", {} }),
        "start connections: Permission denied (os error 13)");
}

} // namespace
} // namespace kavel
