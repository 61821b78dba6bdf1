// The protected link secret: through a real Secret Service, without one, and with one that never
// answers. Each suite runs in its own process (CMakeLists.txt), since GLib keeps its first bus.

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "connections/store.hpp"
#include "platform/platform.hpp"
#include "session_bus.hpp"

namespace kavel {
namespace {

// Seals link secrets with protect_secret, opens them with unprotect_secret and checks
// ConnectionStore on top of both, under three states of the session bus. Each fixture sets
// DBUS_SESSION_BUS_ADDRESS in SetUpTestSuite, itself or through PrivateBus, so the address is in
// place before a test body makes its first Secret Service call. With a working service the sealed
// form starts with this prefix; otherwise the secret comes back unchanged as plain text. The
// prefix tells the two apart on reading, and its 0xFF byte cannot occur in valid UTF-8, so a text
// secret is not mistaken for a sealed one.
constexpr std::string_view magic = "\xFF"
                                   "KVSB1";

// The key the program keeps in the Secret Service, looked up as any other client would.
std::optional<std::string> stored_key()
{
    // With no flags set, the lookup matches the schema name as well as the attribute, so both must
    // equal what the program stores under. The null entry ends the attribute list.
    static const SecretSchema schema = {
        "org.tovrin.KavelConnect.LinkSecretKey",
        SECRET_SCHEMA_NONE,
        { { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
    };
    GError* error = nullptr;
    // The last nullptr ends the variadic attribute pairs. A null result means either that nothing
    // matched or that the call failed; only a failure sets error.
    gchar* value = secret_password_lookup_sync(&schema, nullptr, &error, "purpose", "link-secret", nullptr);
    if (error)
        g_error_free(error);
    // A failed lookup and an absent key both end here as nullopt.
    if (!value)
        return std::nullopt;
    std::string key = value;
    // The value belongs to libsecret's allocator and is wiped when freed, so the copy has to be
    // taken first.
    secret_password_free(value);
    return key;
}

class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The bus comes first: its constructor exports the address that the keyring daemon
        // inherits and that libsecret later connects to.
        bus = new test::PrivateBus();
        keyring = new test::Keyring(*bus);
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation, so the daemon is stopped while its bus still runs.
        delete keyring;
        delete bus;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs against a bus without its
        // service.
        ASSERT_TRUE(keyring->ready()) << "gnome-keyring-daemon did not come up on the private bus";
    }

    // Shared by all tests of the suite, so a key made by one test is still in the keyring for the
    // next.
    static test::PrivateBus* bus;
    static test::Keyring* keyring;
};
test::PrivateBus* SecretServiceTest::bus = nullptr;
test::Keyring* SecretServiceTest::keyring = nullptr;

TEST_F(SecretServiceTest, RoundTripUnderOneKeyMadeOnFirstUse)
{
    // Holds only while no earlier test in this process has sealed anything, so this test must stay
    // first in its suite.
    EXPECT_FALSE(stored_key()) << "a fresh keyring holds no key yet";

    const std::string secrets[] = { "s3cret-link-token", "", "Grüße \n mit Zeilenumbruch", std::string(5000, 'x') };
    std::vector<std::string> sealed;
    for (const auto& secret : secrets) {
        testing::internal::CaptureStderr();
        auto sealing = platform::protect_secret(secret);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(sealing) << sealing.error().text();
        EXPECT_EQ(said, "") << "nothing is said when the Secret Service keeps the key";
        EXPECT_TRUE(sealing->starts_with(magic));
        // The empty secret has to be left out: find("") returns 0, never npos, so the check would
        // fail for it.
        if (secret.size() >= 8) {
            EXPECT_EQ(sealing->find(secret), std::string::npos);
        }
        auto opened = platform::unprotect_secret(*sealing);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, secret);
        sealed.push_back(*sealing);
    }
    auto key = stored_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);

    // The same secret twice seals differently (a fresh nonce) and the key stays the one made first.
    auto again = platform::protect_secret(secrets[0]);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, sealed[0]);
    EXPECT_EQ(stored_key(), key);
    // Forms sealed earlier must still open after later seals. The indexes match because each pass
    // of the loop above pushes exactly one form or ends the test.
    for (size_t i = 0; i < sealed.size(); ++i)
        EXPECT_EQ(*platform::unprotect_secret(sealed[i]), secrets[i]);
}

TEST_F(SecretServiceTest, DamagedProtectedFormIsRefusedAndPlainTextIsRead)
{
    auto sealed = platform::protect_secret("token");
    ASSERT_TRUE(sealed);
    std::string flipped = *sealed;
    // Flipping the lowest bit always changes the byte, and the prefix stays whole, so the input is
    // still taken as sealed and must be refused rather than returned as text.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    EXPECT_FALSE(platform::unprotect_secret(flipped));
    EXPECT_FALSE(platform::unprotect_secret(std::string(magic) + "short"));
    EXPECT_FALSE(platform::unprotect_secret(sealed->substr(0, sealed->size() - 1)));

    // Without the full prefix the input comes back byte for byte, spaces and newline included. The
    // last case has the letters of the prefix but not its leading 0xFF.
    for (std::string plain : { "token", "", " with spaces \n", "KVSB1 not protected" })
        EXPECT_EQ(*platform::unprotect_secret(plain), plain);
}

TEST_F(SecretServiceTest, StoreKeepsTheSecretEncryptedOnDisk)
{
    test::TempDir dir;
    ConnectionStore store(dir.path());
    Connection connection { "abc", ShareKind { "u" }, "C", "P", "S", {} };
    ASSERT_TRUE(store.add(connection, "", "  the-link-secret\n"));

    std::ifstream in(store.secret_path("abc"), std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(on_disk.starts_with(magic));
    EXPECT_EQ(on_disk.find("the-link-secret"), std::string::npos);
    struct stat info { };
    ASSERT_EQ(::stat(store.secret_path("abc").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto read = store.read_link_secret("abc");
    ASSERT_TRUE(read) << read.error().text();
    // The surrounding spaces and newline given to add are gone: "  the-link-secret\n" reads back
    // as "the-link-secret".
    EXPECT_EQ(*read, "the-link-secret");
}

// No bus at all: the address names a socket that does not exist.
class NoSecretServiceTest : public ::testing::Test {
protected:
    // The final 1 overwrites an address already set, so a developer's real session bus and keyring
    // are not used.
    static void SetUpTestSuite() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-test-bus", 1); }
};

TEST_F(NoSecretServiceTest, FallsBackToPlainTextAndSaysSoOnce)
{
    testing::internal::CaptureStderr();
    auto stored = platform::protect_secret("plain-token");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, "plain-token");
    EXPECT_TRUE(said.starts_with("link secret stored as plain text in an owner-only file")) << said;
    // One newline means the single call wrote exactly one line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(*platform::unprotect_secret(*stored), "plain-token");
}

TEST_F(NoSecretServiceTest, StoreWritesAnOwnerOnlyPlainFile)
{
    test::TempDir dir;
    ConnectionStore store(dir.path());
    // The notice is captured and dropped unchecked, so the result does not depend on whether an
    // earlier test already caused it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.add(Connection { "abc", ShareKind { "u" }, "C", "P", "S", {} }, "", "secret\n"));
    (void)testing::internal::GetCapturedStderr();
    std::ifstream in(store.secret_path("abc"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "secret\n");
    struct stat info { };
    ASSERT_EQ(::stat(store.secret_path("abc").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file keeps the newline, as checked above, so the trimming happens on reading.
    EXPECT_EQ(*store.read_link_secret("abc"), "secret");
}

TEST_F(NoSecretServiceTest, ProtectedFormCannotBeOpenedWithoutTheService)
{
    // The prefix alone sends this down the sealed path; the 64 filler bytes were never sealed with
    // a key.
    std::string sealed = std::string(magic) + std::string(64, 'z');
    auto opened = platform::unprotect_secret(sealed);
    EXPECT_FALSE(opened);

    test::TempDir dir;
    ConnectionStore store(dir.path());
    // Written directly, since add would store plain text on this bus. The temporary stream closes
    // at the end of the statement, so the bytes are on file before the read.
    std::ofstream(store.secret_path("abc"), std::ios::binary) << sealed;
    auto read = store.read_link_secret("abc");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "read the link secret");
}

// A bus on which the Secret Service is activatable but never starts answering (as with a keyring
// waiting for a prompt nobody can answer): the call must still come back.
class StuckSecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        services = new test::TempDir();
        // The service file must exist before the bus starts with this folder. The shell is
        // replaced by a sleep that never claims the name, and its redirections keep it from
        // holding the test's output open.
        std::ofstream(services->path() / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\n"
               "Exec=/bin/sh -c \"exec sleep 30 </dev/null >/dev/null 2>&1\"\n";
        bus = new test::PrivateBus(services->path().string());
    }
    static void TearDownTestSuite()
    {
        // The bus goes first, since its configuration points into the services folder.
        delete bus;
        delete services;
    }
    static test::TempDir* services;
    static test::PrivateBus* bus;
};
test::TempDir* StuckSecretServiceTest::services = nullptr;
test::PrivateBus* StuckSecretServiceTest::bus = nullptr;

TEST_F(StuckSecretServiceTest, GivesUpAndFallsBack)
{
    // Taken before the call so the whole wait is measured, on a clock that changes to the system
    // time do not move.
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto stored = platform::protect_secret("token");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "token");
    EXPECT_TRUE(said.starts_with("link secret stored as plain text")) << said;
    // Far below the bus's own 120 s activation limit: the program's deadline ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90));
}

} // namespace
} // namespace kavel
