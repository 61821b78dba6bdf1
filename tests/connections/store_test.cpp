// ConnectionStore on a real folder: its files, order of steps, error texts and what bad input
// must never lose.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "connections/store.hpp"
#include "test_helpers.hpp"

namespace kavel {
namespace {

namespace fs = std::filesystem;

// No test here may reach a real desktop keyring: a bus that is not there gives the plain-text
// fallback. tests/platform covers the Secret Service itself.
const bool no_session_bus
    = [] { return ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavel-bus", 1) == 0; }();

// The fields besides id, port and db are fixed, so records made with the same arguments are equal,
// also after a trip through the file.
Connection database(std::string id, uint16_t port, DbKind db = DbKind::SqlServer)
{
    return { std::move(id), DatabaseKind { port, db }, "Kunde", "PC", "srv:1", *parse_rfc3339("2025-03-04T05:06:07Z") };
}

Connection share(std::string id, std::string user)
{
    return { std::move(id), ShareKind { std::move(user) }, "Kunde", "PC", "relay",
        *parse_rfc3339("2025-03-04T05:06:07Z") };
}

// Returns an empty string for a missing file as well as for an empty one, so tests that must tell
// them apart also use fs::exists.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes into the existing file instead of replacing it, past the store and its checks. The stream
// closes on return, so the bytes can be read at once. The folder must exist.
void put(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class StoreTest : public ::testing::Test {
protected:
    // Must stay above the store, which takes its path while being built. Each test gets a new
    // fixture and so its own empty folder.
    test::TempDir temp;
    ConnectionStore store { temp.path() };
    fs::path file() const { return store.connections_path(); }
};

TEST_F(StoreTest, PathsOfTheDataFolder)
{
    EXPECT_EQ(store.dir(), temp.path());
    EXPECT_EQ(store.connections_path(), temp.path() / "connections.json");
    EXPECT_EQ(store.config_path("ab12"), temp.path() / "frpc-ab12.toml");
    EXPECT_EQ(store.log_path("ab12"), temp.path() / "frpc-ab12.log");
    EXPECT_EQ(store.previous_log_path("ab12"), temp.path() / "frpc-ab12.previous.log");
    EXPECT_EQ(store.secret_path("ab12"), temp.path() / "link-ab12.secret");
}

TEST_F(StoreTest, FirstStartHasNothingAndCreatesNothing)
{
    // A missing connections.json means an empty list and not an error, and reading must not create
    // the file.
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    auto ports = store.used_ports();
    ASSERT_TRUE(ports);
    EXPECT_TRUE(ports->empty());
    EXPECT_FALSE(fs::exists(file()));
}

// The list is kept between uses only while connections.json is unchanged: whoever changes it, in
// whatever way, the next use sees the change. Times are set back so that the kept list is trusted.
TEST_F(StoreTest, EveryChangeOfTheFileIsSeenAtTheNextUse)
{
    // Puts the file's time 30 seconds into the past, since a file changed a moment ago could
    // change again without its time showing it.
    const auto settle
        = [&] { fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::seconds(30)); };
    const auto text_of = [](const std::vector<Connection>& list) { return *write_connections(list); };
    const std::vector<Connection> first { database("aaaaaaaaaaaa", 15000), share("bbbbbbbbbbbb", "u") };
    std::vector<Connection> renamed = first;
    renamed[0].customer_name = "Kundx"; // same length: the file keeps its size

    // Steps run in order, each on the file the one before it left.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<std::vector<Connection>> expected; // none: "read connections.json"
    };
    const std::vector<Step> steps {
        { "saved by the store", [&] { ASSERT_TRUE(store.save(first)); }, first },
        { "written over in place, same size", [&] { put(file(), text_of(renamed)); }, renamed },
        { "replaced by another file",
            [&] {
                // Written beside the list and renamed over it, so the path leads to a different
                // file, while put() keeps the same one.
                put(temp.path() / "other.json", text_of(first));
                fs::rename(temp.path() / "other.json", file());
            },
            first },
        { "damaged", [&] { put(file(), "[{]"); }, std::nullopt },
        { "mended", [&] { put(file(), text_of(renamed)); }, renamed },
        { "deleted", [&] { fs::remove(file()); }, std::vector<Connection> {} },
        { "written anew", [&] { put(file(), text_of(first)); }, first },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // After the "deleted" step there is no file whose time could be set.
        if (fs::exists(file()))
            settle();
        // The second use may be answered from the list kept by the first and must agree with it.
        // Damage must be reported both times, not covered by an older list.
        for (int use = 0; use < 2; ++use) {
            auto loaded = store.load();
            if (!step.expected) {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().text(), "read connections.json");
                continue;
            }
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(*loaded, *step.expected);
        }
    }
}

TEST_F(StoreTest, UpdateOrRemoveOnMissingFileWritesTheEmptyList)
{
    // The id is not in the list, which is no error; the list is saved all the same, and that
    // creates the file.
    ASSERT_TRUE(store.update(database("x", 1)));
    EXPECT_EQ(slurp(file()), "[]");
    fs::remove(file());
    ASSERT_TRUE(store.remove("x"));
    EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(StoreTest, AddClientThenShare)
{
    const Connection client = database("c1", 15432, DbKind::Postgres);
    ASSERT_TRUE(store.add(client, "[common]\nserverAddr = \"x\"\n", std::nullopt));
    EXPECT_EQ(slurp(store.config_path("c1")), "[common]\nserverAddr = \"x\"\n");
    // nullopt means no secret file at all.
    EXPECT_FALSE(fs::exists(store.secret_path("c1")));

    const Connection shared = share("s1", "link-user");
    // An empty config text still creates its file, with zero bytes, so the path exists for a share
    // too.
    ASSERT_TRUE(store.add(shared, "", "s3cret"));
    EXPECT_TRUE(fs::exists(store.config_path("s1")));
    EXPECT_EQ(fs::file_size(store.config_path("s1")), 0u);
    // Read through the store and not with slurp, so the test doesn't depend on the form in which
    // the secret is kept.
    auto secret = store.read_link_secret("s1");
    ASSERT_TRUE(secret) << secret.error().text();
    EXPECT_EQ(*secret, "s3cret");

    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (std::vector<Connection> { client, shared }));
    auto expected = write_connections({ client, shared });
    ASSERT_TRUE(expected);
    // add() has to leave the same bytes as writing the whole list at once, with records in the
    // order they were added.
    EXPECT_EQ(slurp(file()), *expected);
    EXPECT_FALSE(fs::exists(temp.path() / "connections.json.tmp"));
}

TEST_F(StoreTest, SideFilesAreOwnerOnly)
{
    ASSERT_TRUE(store.add(share("s1", "u"), "token = 1", "secret"));
    for (const auto& path : { store.config_path("s1"), store.secret_path("s1") }) {
        struct stat info { };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits of st_mode. 0600 lets the owner read and write and
        // gives nobody else access, which matters as these files hold tokens and secrets.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(StoreTest, DuplicateIds)
{
    // Written by hand: the store itself never checks ids.
    ASSERT_TRUE(store.save(
        { database("dd0000000001", 1000), share("5a0000000001", "u"), database("dd0000000001", 2000, DbKind::MySql) }));

    // Shares have no port and are skipped; both records with the same id count, since each of
    // their ports is taken.
    auto ports = store.used_ports();
    ASSERT_TRUE(ports);
    EXPECT_EQ(*ports, (std::vector<uint16_t> { 1000, 2000 }));

    const Connection replacement = database("dd0000000001", 3000, DbKind::Tcp);
    // Every record with the id is replaced, at its own place in the list, so the result holds the
    // replacement twice.
    ASSERT_TRUE(store.update(replacement));
    EXPECT_EQ(*store.load(), (std::vector<Connection> { replacement, share("5a0000000001", "u"), replacement }));

    // An unknown id is no error, and the record is not added.
    ASSERT_TRUE(store.update(database("unknown", 1)));
    EXPECT_EQ(*store.load(), (std::vector<Connection> { replacement, share("5a0000000001", "u"), replacement }));

    // Removes both records that carry the id, not just the first.
    ASSERT_TRUE(store.remove("dd0000000001"));
    EXPECT_EQ(*store.load(), (std::vector<Connection> { share("5a0000000001", "u") }));
}

TEST_F(StoreTest, RemoveDeletesSideFilesAfterSaving)
{
    ASSERT_TRUE(store.add(share("5a0000000001", "u"), "cfg", "secret"));
    put(store.log_path("5a0000000001"), "frpc line\n");
    put(store.previous_log_path("5a0000000001"), "earlier frpc line\n");
    ASSERT_TRUE(store.add(database("c00000000001", 1), "cfg", std::nullopt)); // no secret, no log

    // Side files that don't exist are no failure, or a client without secret and log could not be
    // removed.
    ASSERT_TRUE(store.remove("c00000000001"));
    EXPECT_FALSE(fs::exists(store.config_path("c00000000001")));
    ASSERT_TRUE(store.remove("5a0000000001"));
    for (const auto& path : { store.config_path("5a0000000001"), store.log_path("5a0000000001"),
             store.previous_log_path("5a0000000001"), store.secret_path("5a0000000001") })
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(slurp(file()), "[]");

    // An id nobody has: success, and its stray side files go too.
    put(store.log_path("0e0000000001"), "x");
    ASSERT_TRUE(store.remove("0e0000000001"));
    EXPECT_FALSE(fs::exists(store.log_path("0e0000000001")));
}

// Ids the program never makes are unknown even where a record carries one, and never name a file:
// a NUL inside would cut the name short, an empty one names "frpc-.log", a path leads elsewhere.
TEST_F(StoreTest, IdsTheProgramWouldNotMakeAreUnknownAndNeverBecomePaths)
{
    // A folder inside the temporary one, so that an id with "../" in it still ends up within this
    // test's own space.
    const fs::path dir = temp.path() / "data";
    fs::create_directories(dir);
    ConnectionStore nested { dir };
    // The accepted form is exactly twelve digits from 0-9 and a-f. The list has upper case, eleven
    // and thirteen characters, a letter past f, and a space or line break at an end. The first
    // needs its length given, or the string would stop at the NUL.
    const std::vector<std::string> ids { std::string("n\0ul", 4), "", "/../../outside", "0123456789AB", "0123456789a",
        "0123456789abc", "0123456789ag", " 0123456789a", "0123456789ab\n" };
    std::vector<Connection> records;
    // The size before the insertion gives each record its own port, from 1000 up.
    for (const std::string& id : ids)
        records.push_back(database(id, static_cast<uint16_t>(1000 + records.size())));
    // save() takes these ids as they are; find and remove are the ones that must not know them.
    ASSERT_TRUE(nested.save(records));
    // What paths built from them would reach.
    const std::vector<fs::path> planted { dir / "frpc-n", dir / "link-n", dir / "frpc-.toml", dir / "frpc-.log",
        dir / "link-.secret", temp.path() / "outside.toml", temp.path() / "outside.log",
        temp.path() / "outside.secret" };
    // "frpc-" followed by "/../../outside.toml" resolves only if a folder named "frpc-" exists.
    // With it the path leads to outside.toml in the parent, so a mistake here would really delete
    // the planted file.
    fs::create_directories(dir / "frpc-" / "x");
    fs::create_directories(dir / "link-" / "x");
    for (const fs::path& path : planted)
        put(path, "keep");
    const std::string before = slurp(nested.connections_path());

    for (const std::string& id : ids) {
        // Prints the NUL and the line break as escapes, which a plain trace would not show.
        SCOPED_TRACE(::testing::PrintToString(id));
        auto found = nested.find(id);
        // Two levels: the lookup itself succeeds, and the value inside it is empty because no such
        // record is known.
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_FALSE(*found);
        EXPECT_TRUE(nested.remove(id));
    }
    EXPECT_EQ(nested.load().value(), records);
    EXPECT_EQ(slurp(nested.connections_path()), before);
    for (const fs::path& path : planted)
        EXPECT_EQ(slurp(path), "keep") << path;

    // The program's own form is found, and the damaged file still answers as it does for any id.
    const Connection good = database("0123456789ab", 2000);
    ASSERT_TRUE(nested.add(good, "cfg", std::nullopt));
    EXPECT_EQ(nested.find("0123456789ab").value(), good);
    put(nested.connections_path(), "[{]");
    // The list is read even for an id that can't match, so a damaged file is reported instead of
    // passing as "not found".
    for (const std::string id : { "", "0123456789ab" }) {
        auto damaged = nested.find(id);
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.error().text(), "read connections.json");
        auto removed = nested.remove(id);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().text(), "read connections.json");
    }
}

TEST_F(StoreTest, RemoveStopsAtTheFirstFailingDeletion)
{
    ASSERT_TRUE(store.add(share("5a0000000001", "u"), "cfg", "secret"));
    // A folder where the log should be cannot be unlinked: the secret after it stays.
    fs::create_directory(store.log_path("5a0000000001"));
    // Makes the folder non-empty, so a call that also removes empty folders fails on it too.
    put(store.log_path("5a0000000001") / "inside", "x");
    auto removed = store.remove("5a0000000001");
    ASSERT_FALSE(removed);
    // The error has no context, so text() gives the system's own message.
    EXPECT_TRUE(removed.error().context.empty());
    EXPECT_NE(removed.error().text().find("(os error "), std::string::npos) << removed.error().text();
    EXPECT_EQ(slurp(file()), "[]"); // saved before deleting
    // Together these two show the order of deletion: config, then log, then secret. The record is
    // already out of the list, and the secret remains on disk.
    EXPECT_FALSE(fs::exists(store.config_path("5a0000000001")));
    EXPECT_TRUE(fs::exists(store.secret_path("5a0000000001")));
}

TEST_F(StoreTest, BadFileIsReportedAndNeverOverwritten)
{
    // Zero bytes count as damage, unlike a missing file, which is an empty list. The others are
    // white space only, broken or wrong JSON, a record with members missing, a byte-order mark,
    // text after the list and a port given twice.
    const std::string bad_contents[] = { "", " \n ", "[", "{}", "[{\"id\":\"a\"}]", "\xEF\xBB\xBF[]", "[] junk",
        R"([{"id":"a","kind":{"type":"database","port":1,"port":2},"customerName":"C","pcName":"P","server":"S",)"
        R"("createdAt":"2025-03-04T05:06:07Z"}])" };
    for (const auto& bad : bad_contents) {
        SCOPED_TRACE(bad);
        put(file(), bad);
        struct Attempt {
            const char* what;
            Result<void> result;
        };
        auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "read connections.json");
        EXPECT_FALSE(loaded.error().cause.empty());
        auto ports = store.used_ports();
        ASSERT_FALSE(ports);
        EXPECT_EQ(ports.error().text(), "read connections.json");
        // The three calls run in this order before any result is checked. remove() must fail
        // before it deletes anything, or the config written by add() would be gone at the end of
        // the round.
        Attempt attempts[] = {
            { "add", store.add(database("ee0000000001", 1), "cfg", std::nullopt) },
            { "update", store.update(database("ee0000000001", 1)) },
            { "remove", store.remove("ee0000000001") },
        };
        for (const auto& attempt : attempts) {
            SCOPED_TRACE(attempt.what);
            ASSERT_FALSE(attempt.result);
            EXPECT_EQ(attempt.result.error().text(), "read connections.json");
        }
        // Byte for byte as before, so that the user can still mend the file by hand.
        EXPECT_EQ(slurp(file()), bad);
        EXPECT_FALSE(fs::exists(temp.path() / "connections.json.tmp"));
        // The add wrote its side file before it met the bad list; it stays.
        EXPECT_TRUE(fs::exists(store.config_path("ee0000000001")));
    }
}

// A file written by another version may carry members this one does not know, in any form, repeats
// included: they are ignored, and the next save writes only the known ones.
TEST_F(StoreTest, UnknownMembersAreIgnoredWhateverTheyHold)
{
    struct Case {
        const char* what;
        std::string_view extra; // members added to the element
        std::string_view kind_extra; // members added to its "kind"
    };
    const Case cases[] = {
        { "a member given twice", R"("note":"a","note":"b",)", "" },
        { "a member holding repeats", R"("history":[{"at":1,"at":2}],"labels":{"x":{"y":1,"y":2}},)", "" },
        { "repeats inside the kind", "", R"("via":"x","via":{"hop":[1],"hop":[2]},)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra members go in front of others, so each text ends with its own comma and an
        // empty one adds nothing. Doubled braces come out as single ones: with no extras the text
        // begins [{"id":"a".
        put(file(),
            fmt::format(
                R"([{{{}"id":"a","kind":{{{}"type":"database","port":5432,"db":"postgres"}},)"
                R"("customerName":"Kunde","pcName":"PC","server":"srv:1","createdAt":"2025-03-04T05:06:07Z"}}])",
                c.extra, c.kind_extra));
        auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error().cause;
        EXPECT_EQ(*loaded, std::vector<Connection> { database("a", 5432, DbKind::Postgres) });
        auto ports = store.used_ports();
        ASSERT_TRUE(ports);
        EXPECT_EQ(*ports, std::vector<uint16_t> { 5432 });
        ASSERT_TRUE(store.add(database("b", 1), "cfg", std::nullopt));
        // The old record is written again without its unknown members, followed by the new one.
        EXPECT_EQ(slurp(file()), *write_connections({ database("a", 5432, DbKind::Postgres), database("b", 1) }));
    }
}

TEST_F(StoreTest, ErrorTexts)
{
    // A folder in place of connections.json: reading fails with the system's error, no context.
    fs::create_directory(file());
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().context.empty());
    EXPECT_EQ(loaded.error().text(), "Is a directory (os error 21)");
    fs::remove(file());

    // A side file that cannot be created: "write {path}".
    const fs::path missing = temp.path() / "no-such-folder" / "frpc-x.toml";
    // Here the error has a context, so text() gives "write" and the path, and the system's message
    // is found in cause.
    auto written = write_side_file(missing, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write " + missing.string());
    EXPECT_EQ(written.error().cause, "No such file or directory (os error 2)");

    // Building a store does not create its folder. add() therefore fails at the config file, which
    // it writes before it touches the list, while save() fails on the list and gives only the
    // system's message.
    ConnectionStore elsewhere(temp.path() / "gone");
    auto added = elsewhere.add(database("x", 1), "cfg", std::nullopt);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "write " + (temp.path() / "gone" / "frpc-x.toml").string());
    auto saved = elsewhere.save({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "No such file or directory (os error 2)");

    // A missing secret is an error, unlike a missing list.
    auto secret = store.read_link_secret("nobody");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text(), "read the link secret");
    EXPECT_EQ(secret.error().cause, "No such file or directory (os error 2)");
}

TEST_F(StoreTest, FailedRenameKeepsOldFileAndLeavesTheTemporary)
{
    ASSERT_TRUE(store.save({ database("old", 1) }));
    const std::string old_text = slurp(file());
    // A non-empty folder in place of connections.json: the rename over it fails.
    fs::remove(file());
    fs::create_directory(file());
    put(file() / "keep", "x");
    auto saved = store.save({ database("new", 2) });
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().context.empty());
    auto expected = write_connections({ database("new", 2) });
    // The new list was written in full before the rename was tried, so the failure leaves it
    // complete in the temporary file.
    EXPECT_EQ(slurp(temp.path() / "connections.json.tmp"), *expected);
    EXPECT_TRUE(fs::is_directory(file()));

    fs::remove_all(file());
    put(file(), old_text);
    // The temporary left by the failed save must not get in the way: this save writes over it and
    // renames it.
    ASSERT_TRUE(store.save({ database("newer", 3) }));
    EXPECT_EQ(*store.load(), (std::vector<Connection> { database("newer", 3) }));
    EXPECT_FALSE(fs::exists(temp.path() / "connections.json.tmp"));
}

TEST_F(StoreTest, LinkSecretIsTrimmedAndPlainTextIsRead)
{
    struct Case {
        const char* what;
        std::string stored;
        std::string expected;
    };
    // Only the two ends are trimmed. Unicode white space counts too, here U+3000 and U+00A0 in
    // front and U+2028 and U+0085 behind. A secret that is empty after trimming is still returned
    // as a success.
    const Case cases[] = {
        { "trailing line break", "abc\n", "abc" },
        { "windows line break and spaces", "  abc \r\n", "abc" },
        { "Unicode white space", "\u3000\u00a0abc\u2028\u0085", "abc" },
        { "inner space kept", "a b\tc", "a b\tc" },
        { "non-ASCII", " Grüße ", "Grüße" },
        { "empty", "", "" },
        { "only white space", " \n\t ", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written directly as plain text, which read_link_secret must accept.
        put(store.secret_path("5a0000000001"), c.stored);
        auto secret = store.read_link_secret("5a0000000001");
        ASSERT_TRUE(secret) << secret.error().text();
        EXPECT_EQ(*secret, c.expected);
    }
    // 0xc3 begins a two-byte character whose second byte is missing, so the file is not UTF-8 and
    // reading fails.
    put(store.secret_path("5a0000000001"), "ab\xc3");
    auto broken = store.read_link_secret("5a0000000001");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "read the link secret");
}

TEST_F(StoreTest, WriteConfigReplacesInPlace)
{
    ASSERT_TRUE(store.add(share("5a0000000001", "u"), "", "secret"));
    ASSERT_TRUE(store.write_config("5a0000000001", "new config"));
    EXPECT_EQ(slurp(store.config_path("5a0000000001")), "new config");
    // Shorter than the text before it: without cutting the file first, "xew config" would remain.
    ASSERT_TRUE(store.write_config("5a0000000001", "x"));
    EXPECT_EQ(slurp(store.config_path("5a0000000001")), "x");
}

} // namespace
} // namespace kavel
