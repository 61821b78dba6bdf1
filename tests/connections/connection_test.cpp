// The records' JSON forms, byte for byte, and every rule of the connections.json reader.

#include <gtest/gtest.h>

#include <random>

#include "connections/connection.hpp"

namespace kavel {
namespace {

// Dereferences without a check, so it takes only texts that parse_rfc3339 accepts.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Only id, port and db vary; the other fields are fixed so that the expected JSON can be written
// out in full. The server text has its own port, 1433, which is unrelated to the port argument.
Connection database(std::string id, uint16_t port, DbKind db)
{
    return { std::move(id), DatabaseKind { port, db }, "Kunde", "PC-1", "db.example:1433", at("2025-03-04T05:06:07Z") };
}

Connection share(std::string id, std::string user)
{
    return { std::move(id), ShareKind { std::move(user) }, "Kunde", "PC-2", "relay.example",
        at("2025-03-04T05:06:07Z") };
}

TEST(DbKindTest, TextsNamesAndReading)
{
    // The text is the form used in JSON and the name is a separate display form: MySql is stored
    // as "mysql" but named "MySQL / MariaDB".
    struct Case {
        DbKind kind;
        std::string_view text;
        std::string_view name;
    };
    const Case cases[] = {
        { DbKind::SqlServer, "sqlserver", "SQL Server" },
        { DbKind::MySql, "mysql", "MySQL / MariaDB" },
        { DbKind::Postgres, "postgres", "PostgreSQL" },
        { DbKind::MongoDb, "mongodb", "MongoDB" },
        { DbKind::Tcp, "tcp", "the program" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(db_kind_text(c.kind), c.text);
        EXPECT_EQ(db_kind_name(c.kind), c.name);
        EXPECT_EQ(db_kind_to_json(c.kind), json::Value(std::string(c.text)));
        auto from_text = db_kind_from_json(json::Value(std::string(c.text)));
        ASSERT_TRUE(from_text);
        EXPECT_EQ(*from_text, c.kind);
        // The second accepted spelling is an object whose single key is the text and whose value
        // is null, such as {"mysql":null}. It is only read; db_kind_to_json gives the plain
        // string.
        json::Value object = json::Value::object();
        object[std::string(c.text)] = nullptr;
        auto from_object = db_kind_from_json(object);
        ASSERT_TRUE(from_object);
        EXPECT_EQ(*from_object, c.kind);
    }
}

TEST(DbKindTest, Rejections)
{
    // Matching is exact, so another case or a trailing space fails. In the object form a value
    // other than null, an empty object and a second key fail as well.
    const char* rejected[] = {
        R"("MySQL")",
        R"("SqlServer")",
        R"("")",
        R"("mysql ")",
        "null",
        "1",
        "true",
        R"(["mysql"])",
        R"({"mysql":1})",
        R"({"mysql":{}})",
        R"({"MySQL":null})",
        R"({})",
        R"({"mysql":null,"tcp":null})",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        auto value = json::parse_strict(text);
        // Each text is valid JSON, so the refusal that follows comes from db_kind_from_json and
        // not from the parser.
        ASSERT_TRUE(value);
        EXPECT_FALSE(db_kind_from_json(*value));
    }
}

TEST(ConnectionJsonTest, CompactForms)
{
    struct Case {
        const char* what;
        Connection connection;
        std::string_view expected;
    };
    // The fractions are set on the finished record, since the helpers give whole seconds.
    // 123'456'700 does not end in three zeros and so needs nine digits, while 123'456'000 needs
    // six.
    Connection fraction = database("abc", 5432, DbKind::Postgres);
    fraction.created_at.nanos = 500'000'000;
    Connection nanos = share("s1", "u");
    nanos.created_at.nanos = 123'456'700;
    Connection micros = share("s1", "u");
    micros.created_at.nanos = 123'456'000;
    Connection escapes = share("e", "line\nbreak\t\"q\" back\\slash \x01 \x1f \x7f /");
    escapes.customer_name = "Müller & Søn – 東京";
    // The comparison is on bytes, so member order counts as well: id, kind, customerName, pcName,
    // server, createdAt, and within kind the type first. Spaces or another order would fail even
    // though the JSON meant the same.
    const Case cases[] = {
        { "sql server still writes db", database("0123456789ab", 1433, DbKind::SqlServer),
            R"({"id":"0123456789ab","kind":{"type":"database","port":1433,"db":"sqlserver"},"customerName":"Kunde","pcName":"PC-1","server":"db.example:1433","createdAt":"2025-03-04T05:06:07Z"})" },
        { "500 ms as .500", fraction,
            R"({"id":"abc","kind":{"type":"database","port":5432,"db":"postgres"},"customerName":"Kunde","pcName":"PC-1","server":"db.example:1433","createdAt":"2025-03-04T05:06:07.500Z"})" },
        { "share, nine digits", nanos,
            R"({"id":"s1","kind":{"type":"share","user":"u"},"customerName":"Kunde","pcName":"PC-2","server":"relay.example","createdAt":"2025-03-04T05:06:07.123456700Z"})" },
        { "six digits", micros,
            R"({"id":"s1","kind":{"type":"share","user":"u"},"customerName":"Kunde","pcName":"PC-2","server":"relay.example","createdAt":"2025-03-04T05:06:07.123456Z"})" },
        { "escapes, non-ASCII unescaped", escapes,
            "{\"id\":\"e\",\"kind\":{\"type\":\"share\",\"user\":\"line\\nbreak\\t\\\"q\\\" back\\\\slash \\u0001 "
            "\\u001f \x7f /\"},"
            "\"customerName\":\"Müller & Søn – "
            "東京\",\"pcName\":\"PC-2\",\"server\":\"relay.example\",\"createdAt\":\"2025-03-04T05:06:07Z\"}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto text = to_json(c.connection);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.expected);
    }
}

TEST(ConnectionJsonTest, PrettyFormOfConnectionsJson)
{
    // An empty list has no line break inside its brackets, unlike a list with records.
    auto empty = write_connections({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");

    // These three control characters have short escapes. The raw string below holds them as a
    // backslash and a letter, which is how they must appear in the file.
    Connection control = share("s", "\b\f\r");
    auto text = write_connections({ database("a1", 0, DbKind::MySql), control });
    ASSERT_TRUE(text);
    // Two spaces per level, one space after each colon and no line break after the last bracket.
    // Port 0 is written like any other port.
    EXPECT_EQ(*text, R"([
  {
    "id": "a1",
    "kind": {
      "type": "database",
      "port": 0,
      "db": "mysql"
    },
    "customerName": "Kunde",
    "pcName": "PC-1",
    "server": "db.example:1433",
    "createdAt": "2025-03-04T05:06:07Z"
  },
  {
    "id": "s",
    "kind": {
      "type": "share",
      "user": "\b\f\r"
    },
    "customerName": "Kunde",
    "pcName": "PC-2",
    "server": "relay.example",
    "createdAt": "2025-03-04T05:06:07Z"
  }
])");
}

TEST(ConnectionJsonTest, WriterRefusesTextThatIsNotUtf8)
{
    // The byte 0xff cannot occur in UTF-8. Both writers must return an error for it instead of
    // throwing or putting a replacement character in the text.
    Connection broken = share("s", "\xff");
    EXPECT_FALSE(to_json(broken));
    EXPECT_FALSE(write_connections({ broken }));
}

// One element of connections.json with the given members (in the given order).
std::string element(std::string_view members) { return fmt::format("[{{{}}}]", members); }

// Leaves out db on purpose: a database kind without it is read as SqlServer, which the cases built
// on this text rely on.
constexpr std::string_view kind_db = R"("kind":{"type":"database","port":1433})";
constexpr std::string_view rest = R"("customerName":"C","pcName":"P","server":"S","createdAt":"2025-03-04T05:06:07Z")";

// One stored record, and a list holding only it.
std::string object(std::string_view id, std::string_view kind, std::string_view tail = rest)
{
    // Joins three pieces of member text with commas. The pieces are not checked, so a caller can
    // pass repeated, missing or malformed members through them.
    return fmt::format("{{{},{},{}}}", id, kind, tail);
}

std::string with(std::string_view id, std::string_view kind, std::string_view tail = rest)
{
    return "[" + object(id, kind, tail) + "]";
}

TEST(ReadConnectionsTest, Accepted)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<Connection> expected;
    };
    // What with(R"("id":"a")", kind_db) must read as. The records after it are copies with one
    // field changed, so each case shows the effect of one difference.
    Connection plain { "a", DatabaseKind { 1433, DbKind::SqlServer }, "C", "P", "S", at("2025-03-04T05:06:07Z") };
    Connection zero_port = plain;
    std::get<DatabaseKind>(zero_port.kind).port = 0;
    Connection max_port = plain;
    std::get<DatabaseKind>(max_port.kind).port = 65535;
    Connection mysql = plain;
    std::get<DatabaseKind>(mysql.kind).db = DbKind::MySql;
    Connection shared { "a", ShareKind { "user-1" }, "C", "P", "S", at("2025-03-04T05:06:07Z") };
    Connection fraction = plain;
    // The stored text is 05:06:07.12+02:00, which is 03:06:07 in UTC; the fraction .12 becomes
    // 120'000'000 nanoseconds.
    fraction.created_at = UtcTime { at("2025-03-04T03:06:07Z").seconds, 120'000'000 };
    Connection b = plain;
    b.id = "b";

    // Which members count as known depends on the type: user is ignored in a database kind, and db
    // is ignored in a share even when its value is nonsense or repeated. Since type may come last,
    // the other members can't be judged until the whole kind has been read. Ids are not required
    // to be unique, and the list keeps the order of the file.
    const Case cases[] = {
        { "empty list", "[]", {} },
        { "white space around", " \n\t[]\r\n ", {} },
        { "db absent is SqlServer", with(R"("id":"a")", kind_db), { plain } },
        { "type last", with(R"("id":"a")", R"("kind":{"port":1433,"db":"sqlserver","type":"database"})"), { plain } },
        { "port 0", with(R"("id":"a")", R"("kind":{"type":"database","port":0})"), { zero_port } },
        { "port 65535", with(R"("id":"a")", R"("kind":{"type":"database","port":65535})"), { max_port } },
        { "db as object", with(R"("id":"a")", R"("kind":{"type":"database","port":1433,"db":{"mysql":null}})"),
            { mysql } },
        { "unknown keys in kind", with(R"("id":"a")", R"("kind":{"type":"database","port":1433,"x":[1,{}],"user":5})"),
            { plain } },
        { "db in a share is ignored", with(R"("id":"a")", R"("kind":{"type":"share","user":"user-1","db":"nonsense"})"),
            { shared } },
        { "seventh key", with(R"("id":"a")", kind_db, std::string(rest) + R"(,"extra":{"deep":[null]})"), { plain } },
        // Unknown members are ignored whatever their value, repeats included.
        { "unknown key repeated", with(R"("id":"a")", kind_db, std::string(rest) + R"(,"x":1,"x":{"y":[2]},"x":3)"),
            { plain } },
        { "repeat inside an unknown member",
            with(R"("id":"a")", kind_db, std::string(rest) + R"(,"x":{"k":1,"k":2},"y":[{"k":[1],"k":{}}])"),
            { plain } },
        { "unknown key repeated in kind",
            with(R"("id":"a")", R"("kind":{"type":"share","db":1,"user":"user-1","db":{"x":1,"x":1}})"), { shared } },
        { "any member order",
            element(
                R"("createdAt":"2025-03-04T05:06:07Z","server":"S","pcName":"P","customerName":"C","kind":{"type":"database","port":1433},"id":"a")"),
            { plain } },
        { "offset and space separator",
            with(R"("id":"a")", kind_db,
                R"("customerName":"C","pcName":"P","server":"S","createdAt":"2025-03-04 05:06:07.12+02:00")"),
            { fraction } },
        { "same id twice", fmt::format("[{0},{0}]", object(R"("id":"a")", kind_db)), { plain, plain } },
        { "order kept", fmt::format("[{},{}]", object(R"("id":"b")", kind_db), object(R"("id":"a")", kind_db)),
            { b, plain } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_connections(c.text);
        // The cause tells why the reader refused the text, which the bare test result would not
        // show.
        ASSERT_TRUE(read) << read.error().cause;
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(ReadConnectionsTest, Rejected)
{
    struct Case {
        const char* what;
        std::string text;
    };
    // Used alone it is a valid record without its array, which must fail; wrapped and extended it
    // gives texts with one thing wrong.
    const std::string good_element = object(R"("id":"a")", kind_db);
    const std::string good = "[" + good_element + "]";
    // A repeated known member fails even when both values agree, as in "port twice". A key in
    // another case is an unknown member, so "Id" leaves id missing. A port must be written as an
    // integer from 0 to 65535, which rules out 1.0. 9999-12-31T23:30:00-01:00 is half past
    // midnight in year 10000 in UTC, which four year digits can't hold. The "not UTF-8" case joins
    // three literals so that the byte 0xff lands inside the id string.
    const Case cases[] = {
        { "zero bytes", "" },
        { "only white space", " \n " },
        { "not an array", good_element },
        { "null", "null" },
        { "trailing text", good + " x" },
        { "two documents", "[] []" },
        { "byte-order mark", "\xEF\xBB\xBF[]" },
        { "bad element among good", fmt::format("[{},1]", good_element) },
        { "element as array", R"([["a",{"type":"share","user":"u"},"C","P","S","2025-03-04T05:06:07Z"]])" },
        { "id twice", with(R"("id":"a","id":"b")", kind_db) },
        { "type twice", with(R"("id":"a")", R"("kind":{"type":"database","type":"database","port":1})") },
        { "port twice", with(R"("id":"a")", R"("kind":{"type":"database","port":1,"port":1})") },
        { "db twice", with(R"("id":"a")", R"("kind":{"type":"database","port":1,"db":"tcp","db":"tcp"})") },
        { "db object with its key twice",
            with(R"("id":"a")", R"("kind":{"type":"database","port":1,"db":{"tcp":null,"tcp":null}})") },
        { "createdAt twice, the second an object",
            with(R"("id":"a")", kind_db, std::string(rest) + R"(,"createdAt":{"a":1})") },
        { "missing createdAt", with(R"("id":"a")", kind_db, R"("customerName":"C","pcName":"P","server":"S")") },
        { "missing id", element(fmt::format("{},{}", kind_db, rest)) },
        { "missing kind", element(fmt::format(R"("id":"a",{})", rest)) },
        { "id null", with(R"("id":null)", kind_db) },
        { "id number", with(R"("id":1)", kind_db) },
        { "server null",
            with(R"("id":"a")", kind_db,
                R"("customerName":"C","pcName":"P","server":null,"createdAt":"2025-03-04T05:06:07Z")") },
        { "key case", with(R"("Id":"a")", kind_db) },
        { "type Database", with(R"("id":"a")", R"("kind":{"type":"Database","port":1})") },
        { "type missing", with(R"("id":"a")", R"("kind":{"port":1})") },
        { "type not a string", with(R"("id":"a")", R"("kind":{"type":1,"port":1})") },
        { "kind not an object", with(R"("id":"a")", R"("kind":"database")") },
        { "db MySQL", with(R"("id":"a")", R"("kind":{"type":"database","port":1,"db":"MySQL"})") },
        { "db null", with(R"("id":"a")", R"("kind":{"type":"database","port":1,"db":null})") },
        { "port 65536", with(R"("id":"a")", R"("kind":{"type":"database","port":65536})") },
        { "port -1", with(R"("id":"a")", R"("kind":{"type":"database","port":-1})") },
        { "port 1.5", with(R"("id":"a")", R"("kind":{"type":"database","port":1.5})") },
        { "port 1.0", with(R"("id":"a")", R"("kind":{"type":"database","port":1.0})") },
        { "port as text", with(R"("id":"a")", R"("kind":{"type":"database","port":"1"})") },
        { "port missing", with(R"("id":"a")", R"("kind":{"type":"database","db":"tcp"})") },
        { "user missing", with(R"("id":"a")", R"("kind":{"type":"share"})") },
        { "user null", with(R"("id":"a")", R"("kind":{"type":"share","user":null})") },
        { "createdAt not a time",
            with(R"("id":"a")", kind_db, R"("customerName":"C","pcName":"P","server":"S","createdAt":"yesterday")") },
        { "createdAt without offset",
            with(R"("id":"a")", kind_db,
                R"("customerName":"C","pcName":"P","server":"S","createdAt":"2025-03-04T05:06:07")") },
        { "createdAt past year 9999 in UTC",
            with(R"("id":"a")", kind_db,
                R"("customerName":"C","pcName":"P","server":"S","createdAt":"9999-12-31T23:30:00-01:00")") },
        { "createdAt number",
            with(R"("id":"a")", kind_db, R"("customerName":"C","pcName":"P","server":"S","createdAt":0)") },
        { "not UTF-8",
            with(R"("id":"a)"
                 "\xff"
                 R"(")",
                kind_db) },
        { "lone surrogate", with(R"("id":"\ud800")", kind_db) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_connections(c.text);
        ASSERT_FALSE(read);
        // An error without a cause would leave the user with no reason for the refusal, so the
        // cause must have text.
        EXPECT_FALSE(read.error().cause.empty());
    }
}

TEST(ReadConnectionsTest, RoundTripRewritesOffsetsInUtc)
{
    // Written with a space and an offset, both of which the reader takes and the writer does not
    // produce: 05:06:07+02:00 has to come out as 03:06:07Z.
    const std::string stored = with(R"("id":"a")", kind_db,
        R"("customerName":"C","pcName":"P","server":"S","createdAt":"2025-03-04 05:06:07+02:00")");
    auto read = read_connections(stored);
    ASSERT_TRUE(read);
    auto written = write_connections(*read);
    ASSERT_TRUE(written);
    // The space after the colon belongs to the indented form that write_connections gives.
    EXPECT_NE(written->find(R"("createdAt": "2025-03-04T03:06:07Z")"), std::string::npos) << *written;
    auto again = read_connections(*written);
    ASSERT_TRUE(again);
    // The instant is the same in both spellings, so rewriting the file must not change any record.
    EXPECT_EQ(*again, *read);
}

// Damaged files of every shape: the reader never crashes, and whatever it accepts is a list that
// writes back and reads again as itself.
TEST(ReadConnectionsTest, MutatedFiles)
{
    // The starting text has both kinds, a nine-digit fraction, a two-byte character and port 0, so
    // the edits can hit each of these.
    Connection fraction = database("a1", 5432, DbKind::Postgres);
    fraction.created_at.nanos = 123'456'700;
    const std::string valid = *write_connections({ fraction, share("s1", "user ü"), database("t", 0, DbKind::Tcp) });
    // Pieces that matter to the reader: JSON punctuation, values of the wrong type or range, known
    // member names, broken UTF-8 and escapes. Random bytes alone would seldom form them.
    const std::string specials[]
        = { "\"", "\\", "{", "}", "[", "]", ",", ":", "null", "-1", "65536", "1.5", "\"id\"", "\"type\"", "\"db\"",
              "\xff", "\xc3", "\\u0000", "\\ud800", " ", "\n", "0", "true", "\"database\"", "\"share\"" };
    // A fixed seed makes the rounds repeat from run to run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20250304);
    // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps around to the largest size_t.
    // The text can't become empty here: three edits remove at most 33 bytes of several hundred.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = valid;
        for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
            // May equal the length of the text, which lets insertions append. Erasing there is
            // allowed and removes nothing, but overwriting a byte needs the check below.
            const size_t at = pick(text.size() + 1);
            switch (pick(4)) {
            case 0:
                if (at < text.size())
                    text[at] = static_cast<char>(pick(256));
                break;
            case 1:
                text.erase(at, pick(12));
                break;
            case 2:
                text.insert(at, specials[pick(std::size(specials))]);
                break;
            default:
                // substr makes a copy before the insertion, so the text can receive up to 39 bytes
                // of itself. This is how repeated members and records come about.
                text.insert(at, text.substr(pick(text.size()), pick(40)));
                break;
            }
        }
        auto read = read_connections(text);
        // Refusing a damaged text is a correct answer; only accepted ones have more to prove.
        if (!read)
            continue;
        ++accepted;
        auto written = write_connections(*read);
        // The reader must not let in anything the writer refuses, such as a string that is not
        // UTF-8.
        ASSERT_TRUE(written) << text;
        auto again = read_connections(*written);
        ASSERT_TRUE(again) << *written;
        EXPECT_EQ(*again, *read) << text;
    }
    // Goes into the test report and is not checked. A count near zero would show that the checks
    // above hardly ran.
    RecordProperty("accepted_mutations", accepted);
}

TEST(ConnectionTest, KindEquality)
{
    // Both the alternative and its fields take part. User names compare by exact case, and a share
    // differs from a database even when both hold only default or empty values.
    EXPECT_EQ(Kind(DatabaseKind { 1, DbKind::MySql }), Kind(DatabaseKind { 1, DbKind::MySql }));
    EXPECT_NE(Kind(DatabaseKind { 1, DbKind::MySql }), Kind(DatabaseKind { 2, DbKind::MySql }));
    EXPECT_NE(Kind(DatabaseKind { 1, DbKind::MySql }), Kind(DatabaseKind { 1, DbKind::Tcp }));
    EXPECT_EQ(Kind(ShareKind { "u" }), Kind(ShareKind { "u" }));
    EXPECT_NE(Kind(ShareKind { "u" }), Kind(ShareKind { "U" }));
    EXPECT_NE(Kind(ShareKind { "" }), Kind(DatabaseKind {}));
}

} // namespace
} // namespace kavel
