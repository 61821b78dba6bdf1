// The files of the data folder: made for this user only, and never written through a link planted
// at one of their names (the link's target stays as it was, the name gets a file of its own).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "core_harness.hpp"

namespace kavel {
namespace {

using namespace test;

unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(DataFiles, OwnerOnlyAndNeverThroughALink)
{
    const uint16_t port = closed_port();
    struct Case {
        std::string planted; // the name in the data folder that is a link to a file outside it
        std::function<void(Harness&)> write;
        std::string content; // what the name holds afterwards (at least)
        bool hard_link = false; // a second name of the file outside rather than a symbolic link
    };
    const Case cases[] = {
        { "connections.json.tmp", [&](Harness& h) { h.add_client(client("c1", port), "hang\n"); }, "" },
        { "frpc-c1.toml", [&](Harness& h) { h.add_client(client("c1", port), "hang\n"); }, "hang\n" },
        { "frpc-c1.toml", [&](Harness& h) { h.add_client(client("c1", port), "hang\n"); }, "hang\n", true },
        { "link-s1.secret", [](Harness& h) { h.add_share(share("s1"), "", "the-secret"); }, "the-secret" },
        { "frpc-s1.toml",
            [](Harness& h) {
                h.add_share(share("s1"), "", "the-secret");
                ASSERT_TRUE(h.store().write_config("s1", "from the relay"));
            },
            "from the relay" },
        { "frpc-c1.log",
            [&](Harness& h) {
                h.add_client(client("c1", port));
                h.connect(client("c1", port));
            },
            std::string(visitor_up) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        Harness h;
        const auto data = h.store().dir();
        const auto victim = h.file("victim");
        write_file(victim, "precious");
        if (c.hard_link)
            std::filesystem::create_hard_link(victim, data / c.planted);
        else
            std::filesystem::create_symlink(victim, data / c.planted);

        c.write(h);
        EXPECT_EQ(read_file(victim), "precious");
        const auto written = data / c.planted;
        if (c.planted == "connections.json.tmp") {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(written)));
        } else {
            ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(written)));
            EXPECT_TRUE(eventually([&] { return read_file(written).find(c.content) != std::string::npos; }))
                << read_file(written);
            EXPECT_EQ(mode_of(written), 0600u);
        }
        const auto list = data / "connections.json";
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(list)));
        EXPECT_NE(
            read_file(list).find(c.planted.find("s1") != std::string::npos ? "\"s1\"" : "\"c1\""), std::string::npos);
        EXPECT_EQ(mode_of(list), 0600u);
        EXPECT_EQ(mode_of(data), 0700u);
    }
}

TEST(DataFiles, FolderOfAnEarlierVersionIsNarrowed)
{
    TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directory(data);
    std::filesystem::permissions(data, std::filesystem::perms(0755));
    Runtime runtime { 1, 1 };
    auto core = Core::create(data, fake_frpc, Notifier([] {}), runtime, short_timings(), RelaySettings {});
    ASSERT_TRUE(core) << core.error().text();
    EXPECT_EQ(mode_of(data), 0700u);
    runtime.stop();
}

} // namespace
} // namespace kavel
