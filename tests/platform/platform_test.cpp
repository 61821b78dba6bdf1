// The platform layer's plain facilities: data folder, files, host name, UUIDs, the loopback bind test, the
// pipes of a child program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/platform.hpp"
#include "test_helpers.hpp"

namespace kavel {
namespace {

namespace fs = std::filesystem;

// Reads through the standard library, so the check on replace_file does not rest on
// platform::read_file. A file that can't be opened gives an empty string.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value)
        : m_name(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        // A null value unsets the variable, while "" sets it to empty; the XDG cases need both.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that was not set before is unset again, not left empty.
    ~EnvVar() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(DataFolderTest, XdgRule)
{
    struct Case {
        const char* what;
        const char* xdg_data_home;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        { "XDG_DATA_HOME wins", "/xdg/data", "/home/u", "/xdg/data/com.example.product" },
        { "unset falls back to HOME", nullptr, "/home/u", "/home/u/.local/share/com.example.product" },
        { "empty is unset", "", "/home/u", "/home/u/.local/share/com.example.product" },
        { "relative is ignored", "relative/dir", "/home/u", "/home/u/.local/share/com.example.product" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The guards last for one pass of the loop, so each case starts from the test process's
        // own environment.
        EnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
        EnvVar home("HOME", c.home);
        auto folder = platform::data_folder("com.example.product");
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_EQ(*folder, c.expected);
    }
}

TEST(DataFolderTest, WithoutHomeUsesThePasswordDatabase)
{
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    auto folder = platform::data_folder("id");
    ASSERT_TRUE(folder) << folder.error().text();
    // The account's home differs between machines, so only the shape of the path is checked:
    // absolute and ending in share/id.
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_EQ(folder->filename(), "id");
    EXPECT_EQ(folder->parent_path().filename(), "share");
}

TEST(UuidTest, VersionFourFormAndNoRepeats)
{
    // The fixed 4 is the version digit, and [89ab] is the variant: the top two bits of that digit
    // are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string uuid = platform::random_uuid_v4();
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second) << uuid;
    }
}

TEST(HostNameTest, IsTheSystemsName)
{
    // The buffer is zeroed and its last byte withheld from gethostname, so the name stays
    // terminated even if it is cut.
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(platform::host_name(), buffer);
}

class FileTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so the names used below never meet files from
    // another test.
    test::TempDir temp;
    fs::path at(const char* name) const { return temp.path() / name; }
};

TEST_F(FileTest, TruncateAppendAndRead)
{
    const auto path = at("f");
    {
        auto file = platform::File::open(path, platform::File::Mode::Truncate);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("first"));
    }
    {
        auto file = platform::File::open(path, platform::File::Mode::Append);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(" second"));
        ASSERT_TRUE(file->close());
        EXPECT_FALSE(file->is_open());
    }
    EXPECT_EQ(*platform::read_file(path), "first second");
    {
        // Opening alone must empty the file, with no write needed.
        auto file = platform::File::open(path, platform::File::Mode::Truncate);
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(*platform::read_file(path), "");
    // 1 << 20 is 1,048,576 bytes. They are read back while the handle is still open, so write_all
    // and sync must deliver them without a close.
    const std::string big(1 << 20, 'b');
    auto file = platform::File::open(path, platform::File::Mode::Truncate);
    ASSERT_TRUE(file->write_all(big));
    ASSERT_TRUE(file->sync());
    EXPECT_EQ(*platform::read_file(path), big);
}

TEST_F(FileTest, OwnerOnlyNarrowsNewAndExistingFiles)
{
    const auto path = at("secret");
    std::ofstream(path) << "x";
    // The file starts at 0777, so the 0600 found below can only come from the open call.
    fs::permissions(path, fs::perms::all);
    auto file = platform::File::open(path, platform::File::Mode::Truncate, true);
    ASSERT_TRUE(file);
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileTest, MissingFiles)
{
    auto read = platform::read_file(at("none"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "No such file or directory (os error 2)");
    // There are two layers here: the outer result says whether the read went well, the inner one
    // whether the file exists. A missing file is a success holding nothing, an empty file a
    // success holding "".
    auto maybe = platform::read_file_if_exists(at("none"));
    ASSERT_TRUE(maybe);
    EXPECT_FALSE(*maybe);
    std::ofstream(at("empty"));
    maybe = platform::read_file_if_exists(at("empty"));
    ASSERT_TRUE(maybe && *maybe);
    EXPECT_EQ(**maybe, "");
    EXPECT_FALSE(platform::File::open(at("none"), platform::File::Mode::Read));
    // Truncate creates a missing file, but not the folders above it.
    EXPECT_FALSE(platform::File::open(at("no/such/dir"), platform::File::Mode::Truncate));
}

TEST_F(FileTest, ReplaceAndRemove)
{
    std::ofstream(at("new")) << "new";
    std::ofstream(at("old")) << "old";
    ASSERT_TRUE(platform::replace_file(at("new"), at("old")));
    EXPECT_EQ(slurp(at("old")), "new");
    EXPECT_FALSE(fs::exists(at("new")));
    // The first call moved "new" away, so a second one has no source and must fail.
    EXPECT_FALSE(platform::replace_file(at("new"), at("old")));
    ASSERT_TRUE(platform::sync_folder(temp.path()));

    ASSERT_TRUE(platform::remove_file_if_exists(at("old")));
    EXPECT_FALSE(fs::exists(at("old")));
    // A file that is already gone counts as removed, so the call can be repeated.
    EXPECT_TRUE(platform::remove_file_if_exists(at("old")));
    // A folder is not a missing file: the error must reach the caller.
    fs::create_directories(at("dir") / "inside");
    auto removed = platform::remove_file_if_exists(at("dir"));
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text().find("(os error "), std::string::npos);
}

TEST_F(FileTest, DeletingAFileThatIsStillOpen)
{
    // The tunnel task may still hold frpc-{id}.log while the store deletes it.
    auto log = platform::File::open(at("frpc-x.log"), platform::File::Mode::Append);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_all("line\n"));
    // On POSIX systems unlinking drops only the name. The open descriptor keeps the file itself
    // alive, so the later write still succeeds.
    ASSERT_TRUE(platform::remove_file_if_exists(at("frpc-x.log")));
    EXPECT_FALSE(fs::exists(at("frpc-x.log")));
    EXPECT_TRUE(log->write_all("late line\n"));
}

// A listener on 127.0.0.1:port (0: any free one, then set), with address reuse as frpc's own
// listener has it, or without; -1 when the bind fails.
int listening_socket(uint16_t& port, bool reuse)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = reuse ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // listen runs only if bind succeeded; a failure of either closes the socket before -1 is
    // returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the system picks the number, so it is read back from the socket for the caller.
    port = ntohs(address.sin_port);
    return fd;
}

TEST(LoopbackBindTest, FreeHeldAndWindingDownPorts)
{
    // Nothing there: free.
    EXPECT_TRUE(platform::can_listen_on_loopback(test::closed_port()));

    // Another program listens: taken.
    uint16_t held_port = 0;
    const int held = listening_socket(held_port, true);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(platform::can_listen_on_loopback(held_port));

    // frpc's listener is gone but a connection it accepted is still winding down (TIME_WAIT on the
    // port, since that side closed first): free, for frpc as for the next listener.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(held_port);
    // The kernel completes the handshake from the listen backlog, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(held, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    ::close(held);
    char byte;
    // The accepted side closed first and so is the one to enter TIME_WAIT. Reading 0 proves its
    // close arrived before the client closes in turn; the other order would put TIME_WAIT on the
    // client's port.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0); // the far end's close has arrived
    ::close(client);
    // listening_socket writes to its port argument, so it gets a copy.
    uint16_t plain = held_port;
    // This is the control: a bind without address reuse must fail here, or the check after it
    // would prove nothing about a port that is winding down.
    const int plain_bind = listening_socket(plain, false);
    EXPECT_LT(plain_bind, 0) << "the port should still be winding down";
    if (plain_bind >= 0)
        ::close(plain_bind);
    EXPECT_TRUE(platform::can_listen_on_loopback(held_port));
    // The test listened only for a moment: the port is free for the next listener.
    uint16_t again = held_port;
    const int after = listening_socket(again, true);
    EXPECT_GE(after, 0);
    if (after >= 0)
        ::close(after);
}

// Standard output's pipe is larger while the budget lasts, and a dropped child gives its room back;
// standard error, and output past the budget, keep the system's size.
TEST(PipedChildTest, LargerOutputPipesStayWithinTheirBudget)
{
    // A fresh pipe shows the system's default size, so the test assumes no fixed number for it.
    int probe[2];
    ASSERT_EQ(::pipe(probe), 0);
    const int system_size = ::fcntl(probe[0], F_GETPIPE_SZ);
    ::close(probe[0]);
    ::close(probe[1]);

    // Declared before the children, the runtime is destroyed after them.
    Runtime runtime(1, 1);
    platform::set_larger_pipe_budget(2);
    auto start = [&] {
        // The long sleep keeps each child running while its pipes are measured.
        auto child = platform::start_piped_child(runtime.executor(), "/bin/sleep", { "30" });
        EXPECT_TRUE(child) << (child ? "" : child.error().text());
        return std::make_unique<platform::PipedChild>(std::move(*child));
    };
    auto sizes = [](platform::PipedChild& c) {
        // The capacity belongs to the pipe as a whole, so the parent's end is enough to read it.
        return std::pair { ::fcntl(c.out.native_handle(), F_GETPIPE_SZ), ::fcntl(c.err.native_handle(), F_GETPIPE_SZ) };
    };
    auto first = start();
    auto second = start();
    auto third = start();
    // With a budget of 2, the first and second child get 262,144 bytes each and the third gets the
    // default. Dropping the first frees one place, which the fourth takes.
    EXPECT_EQ(sizes(*first), std::pair(256 * 1024, system_size));
    EXPECT_EQ(sizes(*second), std::pair(256 * 1024, system_size));
    EXPECT_EQ(sizes(*third), std::pair(system_size, system_size));
    first.reset();
    auto fourth = start();
    EXPECT_EQ(sizes(*fourth), std::pair(256 * 1024, system_size));
    // A budget of 0 applies to the next child even though two larger pipes are still open.
    platform::set_larger_pipe_budget(0);
    EXPECT_EQ(sizes(*start()), std::pair(system_size, system_size));
}

} // namespace
} // namespace kavel
