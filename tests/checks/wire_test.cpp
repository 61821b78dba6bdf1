// The probes' byte layouts and answer parsers, without sockets.

#include <random>

#include <gtest/gtest.h>

#include "checks/wire.hpp"
#include "support/utf8.hpp"
#include "wire_answers.hpp"

using namespace kavel;
namespace fx = kavel::fixtures;
using fx::bytes;

namespace {

std::string hex(std::string_view data)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned char: with a signed char, values from 0x80 up would turn
    // negative and c >> 4 would index before the start of digits.
    for (unsigned char c : data) {
        if (!out.empty())
            out.push_back(' ');
        // High half first: 0x2F gives digits[2] and digits[15], so "2F".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace

TEST(Wire, PreloginPacketIsTheFixed47Bytes)
{
    // Compared as hex text, so that a failure shows which byte differs. The handlers in the socket
    // tests wait for exactly this many bytes, so a change of length has to be made there too.
    EXPECT_EQ(hex(build_prelogin()),
        "12 01 00 2F 00 00 01 00 00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00 01 FF "
        "00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(Wire, IsMasterQueryIsTheFixed58Bytes)
{
    // The length matters to the socket tests here as well: their MongoDB handlers read 58 bytes
    // before they answer, and the PostgreSQL ones 8.
    EXPECT_EQ(hex(build_is_master()),
        "3A 00 00 00 4B 54 00 00 00 00 00 00 D4 07 00 00 00 00 00 00 61 64 6D 69 6E 2E 24 63 6D 64 00 00 00 00 00 "
        "FF FF FF FF 13 00 00 00 10 69 73 4D 61 73 74 65 72 00 01 00 00 00 00");
    EXPECT_EQ(hex(build_ssl_request()), "00 00 00 08 04 D2 16 2F");
}

TEST(Wire, PreloginVersionAndProduct)
{
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::string> version;
        std::string product;
    };
    // An entry is one option byte, a two-byte offset and a two-byte length, high byte first, with
    // offsets counted from the start of the payload. In "length 4", option 0 has offset 6 and
    // length 4; the bytes there are 14, 0 and 0x0FA0 = 4000, so "14.0.4000". In "length 3 then a
    // good one", both entries point to offset 11, and only the second, with length 6, is used.
    const Case cases[] = {
        { "2022", fx::prelogin_payload(bytes({ 0x10, 0x00, 0x07, 0xD0, 0, 0 })), "16.0.2000", "SQL Server 2022" },
        { "2019", fx::prelogin_payload(bytes({ 0x0F, 0x00, 0x07, 0xD0, 0, 0 })), "15.0.2000", "SQL Server 2019" },
        { "2008 R2 has no name", fx::prelogin_payload(bytes({ 0x0A, 0x32, 0x06, 0x40, 0, 0 })), "10.50.1600",
            "SQL Server" },
        { "2025", fx::prelogin_payload(bytes({ 17, 0, 0, 1, 0, 0 })), "17.0.1", "SQL Server 2025" },
        { "2012", fx::prelogin_payload(bytes({ 11, 0, 0x0B, 0xB8, 0, 0 })), "11.0.3000", "SQL Server 2012" },
        { "empty payload", "", std::nullopt, "SQL Server" },
        { "shorter than an entry", bytes({ 0, 0, 5, 0 }), std::nullopt, "SQL Server" },
        { "terminator first", bytes({ 0xFF, 0, 0, 0, 0, 0x10, 0, 7, 0xD0 }), std::nullopt, "SQL Server" },
        // A VERSION entry of length 4 is used, one of length 3 skipped, and a later one still counts.
        { "length 4", bytes({ 0, 0, 6, 0, 4, 0xFF, 14, 0, 0x0F, 0xA0 }), "14.0.4000", "SQL Server 2017" },
        { "length 3 then a good one", bytes({ 0, 0, 11, 0, 3, 0, 0, 11, 0, 6, 0xFF, 13, 0, 0x0F, 0xA0, 0, 0 }),
            "13.0.4000", "SQL Server 2016" },
        { "offset past the end", bytes({ 0, 0, 200, 0, 6, 0xFF }), std::nullopt, "SQL Server" },
        { "data cut short", bytes({ 0, 0, 6, 0, 6, 0xFF, 16, 0, 7 }), std::nullopt, "SQL Server" },
        { "other options skipped", bytes({ 1, 0, 11, 0, 1, 0, 0, 12, 0, 6, 0xFF, 2, 12, 0, 0, 1, 0, 0 }), "12.0.1",
            "SQL Server 2014" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_prelogin_version(c.payload), c.version);
        // An unreadable version never turns the answer into a refusal: the packet header has
        // already shown that this is SQL Server, so only the version is left out.
        EXPECT_EQ(sql_server_answer(c.payload), ProbeOutcome(Answered { c.product, c.version }));
    }
    EXPECT_EQ(sql_server_product_name("16"), "SQL Server 2022");
    // The major version is compared as a whole number, so 160 must not pass for 16. The line
    // before shows that a version without a dot is fine.
    EXPECT_EQ(sql_server_product_name("160.0.1"), "SQL Server");
    EXPECT_EQ(sql_server_product_name(""), "SQL Server");
}

TEST(Wire, TdsHeaderLength)
{
    // The header's length includes its own 8 bytes: 50 leaves 42, and 8 leaves 0. Smaller values
    // also give 0 instead of wrapping below zero.
    EXPECT_EQ(tds_payload_length(fx::tds_packet("", 4, 8)), 0u);
    EXPECT_EQ(tds_payload_length(fx::tds_packet("", 4, 3)), 0u);
    EXPECT_EQ(tds_payload_length(fx::tds_packet("", 4, 50)), 42u);
    // Too large a length is cut down to 4096 here, whereas the MySQL and MongoDB headers are
    // refused when they exceed their bound.
    EXPECT_EQ(tds_payload_length(fx::tds_packet("", 4, 0xFFFF)), 4096u);
    // Only the packet type differs from the row with 42: 0x12 is the type of the request, so a
    // server that echoes the probe is not taken for SQL Server.
    EXPECT_EQ(tds_payload_length(fx::tds_packet("", 0x12, 50)), std::nullopt);
    EXPECT_EQ(tds_payload_length("HTTP/1.1 400"), std::nullopt);
}

TEST(Wire, MySqlFirstPacket)
{
    struct Case {
        const char* name;
        std::string payload;
        ProbeOutcome outcome;
    };
    // After the "5.5.5-" prefix is dropped, the leading digits and dots form the version; "5.5.5-"
    // alone leaves nothing, so the version is empty. In an error packet, '#' starts a
    // five-character SQL state that is cut off, but only if it is all there: "#ab" stays part of
    // the message. The length 11 in the row without a zero byte keeps the literal's own terminator
    // out of the payload.
    const Case cases[] = {
        { "MariaDB behind the 5.5.5 prefix", fx::mysql_greeting("5.5.5-10.11.6-MariaDB-log"),
            Answered { "MariaDB 10.11.6", "10.11.6" } },
        { "Ubuntu MySQL", fx::mysql_greeting("8.0.36-0ubuntu0.22.04.1"), Answered { "MySQL 8.0.36", "8.0.36" } },
        { "no leading digits", fx::mysql_greeting("Percona-Server"), Answered { "MySQL", std::nullopt } },
        { "mariadb in any case", fx::mysql_greeting("11.4.2-MARIADB"), Answered { "MariaDB 11.4.2", "11.4.2" } },
        { "just the prefix", fx::mysql_greeting("5.5.5-"), Answered { "MySQL", std::nullopt } },
        { "empty version", fx::mysql_greeting(""), Answered { "MySQL", std::nullopt } },
        { "invalid UTF-8 replaced",
            fx::mysql_greeting("8.0.1-\xFF"
                               "mariadb"),
            Answered { "MariaDB 8.0.1", "8.0.1" } },
        { "no zero byte after the version",
            std::string("\x0A"
                        "8.0.36-abc",
                11),
            NotItsAnswer {} },
        { "error 1130 without SQL state",
            fx::mysql_error(1130, std::nullopt, "Host '10.0.0.5' is not allowed to connect to this MariaDB server"),
            TurnedAway { "Host '10.0.0.5' is not allowed to connect to this MariaDB server" } },
        { "error with SQL state", fx::mysql_error(1040, "08004", " Too many connections \r\n"),
            TurnedAway { "Too many connections" } },
        { "a # too short to hold a state", bytes({ 0xFF, 1, 2, '#', 'a', 'b' }), TurnedAway { "#ab" } },
        { "error without text", bytes({ 0xFF, 1, 2, ' ', ' ' }), TurnedAway { "" } },
        { "other first byte", bytes({ 0x00, 1, 2, 3, 4 }), NotItsAnswer {} },
        { "empty", "", NotItsAnswer {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mysql_answer(c.payload), c.outcome);
    }
}

TEST(Wire, MySqlHeaderBounds)
{
    // Three length bytes, lowest first, then the sequence number: 0, 0x10, 0 is 0x1000 = 4096, the
    // largest length allowed, and 5 is the smallest.
    EXPECT_EQ(mysql_payload_length(bytes({ 5, 0, 0, 0 })), 5u);
    EXPECT_EQ(mysql_payload_length(bytes({ 0, 0x10, 0, 0 })), 4096u);
    EXPECT_EQ(mysql_payload_length(bytes({ 4, 0, 0, 0 })), std::nullopt);
    EXPECT_EQ(mysql_payload_length(bytes({ 1, 0x10, 0, 0 })), std::nullopt); // 4097
    EXPECT_EQ(mysql_payload_length(bytes({ 0x50, 0, 0, 1 })), std::nullopt); // sequence 1
    // Read as a header, this text has '-' as its sequence number, which is not 0, and a length far
    // above the bound.
    EXPECT_EQ(mysql_payload_length("SSH-"), std::nullopt);
    EXPECT_EQ(version_prefix("10.11.6-MariaDB-log"), "10.11.6");
    // Without a leading digit the prefix is empty, not an error; mysql_answer reports such a
    // server without a version.
    EXPECT_EQ(version_prefix("v8"), "");
}

TEST(Wire, PostgresAnswerByte)
{
    for (char c : { 'S', 'N', 'E' })
        EXPECT_EQ(postgres_answer(c), ProbeOutcome(Answered { "PostgreSQL", std::nullopt })) << c;
    // The lower-case s shows that case counts. The byte is printed as a number because a zero or
    // control character would be invisible in the message.
    for (char c : { 'H', 's', '\0', '\x15' })
        EXPECT_EQ(postgres_answer(c), ProbeOutcome(NotItsAnswer {})) << int(c);
}

TEST(Wire, MongoDbReply)
{
    struct Case {
        int32_t wire;
        ProbeOutcome outcome;
    };
    // Only listed wire versions get a label: 12 falls into a gap and has none, though 9 and 13 do.
    // Above 25 each number reads "8 or later", so newer servers are still named. Zero and negative
    // values must not match that last rule.
    const Case cases[] = {
        { 6, Answered { "MongoDB 3.6", "3.6" } },
        { 9, Answered { "MongoDB 4.4", "4.4" } },
        { 13, Answered { "MongoDB 5.0", "5.0" } },
        { 21, Answered { "MongoDB 7.0", "7.0" } },
        { 25, Answered { "MongoDB 8.0", "8.0" } },
        { 26, Answered { "MongoDB 8 or later", "8 or later" } },
        { 30, Answered { "MongoDB 8 or later", "8 or later" } },
        { 12, Answered { "MongoDB", std::nullopt } },
        { 0, Answered { "MongoDB", std::nullopt } },
        { -1, Answered { "MongoDB", std::nullopt } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mongodb_answer(fx::mongodb_body_with_wire_version(c.wire)), c.outcome) << c.wire;

    // The element name found, but its value not inside the body.
    const std::string element("\x10maxWireVersion\0", 16);
    // The value takes four bytes, lowest first. With three of them the version is dropped rather
    // than read past the end; the fourth makes it 21, so "7.0".
    EXPECT_EQ(mongodb_answer(element + bytes({ 21, 0, 0 })), ProbeOutcome(Answered { "MongoDB", std::nullopt }));
    EXPECT_EQ(mongodb_answer(element + bytes({ 21, 0, 0, 0 })), ProbeOutcome(Answered { "MongoDB 7.0", "7.0" }));
    // The position returned is that of the type byte, where the element starts, not that of its
    // value.
    EXPECT_EQ(find_max_wire_version("xx" + element), 2u);
    EXPECT_EQ(mongodb_answer(""), ProbeOutcome(Answered { "MongoDB", std::nullopt }));
}

TEST(Wire, MongoDbHeaderBounds)
{
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(1, "", 16)), 0u);
    // The length field includes the 16-byte header: 1,048,576 - 16 = 1,048,560, the largest body
    // allowed. One byte more is refused, not cut down.
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(2013, "", 1'048'576)), 1'048'560u);
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(1, "", 15)), std::nullopt);
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(1, "", 1'048'577)), std::nullopt);
    // All bits set is out of range whether the field is read as signed (-1) or as unsigned (over 4
    // billion).
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(1, "", 0xFFFFFFFF)), std::nullopt);
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(2004, "", 40)), std::nullopt);
    EXPECT_EQ(mongodb_body_length(fx::mongodb_reply(1, "", 40, 0xDEADBEEF)), 24u); // responseTo not compared
}

TEST(Wire, ParsersSurviveRandomAndTruncatedInput)
{
    std::mt19937 random(20250304);
    const std::string valid[] = {
        fx::prelogin_payload(bytes({ 16, 0, 7, 0xD0, 0, 0 })),
        fx::mysql_greeting("5.5.5-10.11.6-MariaDB"),
        fx::mysql_error(1045, "28000", "Access denied"),
        fx::mongodb_body_with_wire_version(21),
    };
    // The calls with a discarded result only have to return without crashing or throwing; the
    // others are checked for what must hold whatever the input.
    auto check_all = [](std::string_view data) {
        (void)parse_prelogin_version(data);
        (void)sql_server_answer(data);
        (void)tds_payload_length(data);
        const auto mysql = mysql_answer(data);
        // A parser sees bytes, not a connection, so NoAnswer and HungUp must not come from it;
        // they belong to the code that reads the socket.
        EXPECT_FALSE(std::holds_alternative<NoAnswer>(mysql) || std::holds_alternative<HungUp>(mysql));
        if (auto* answered = std::get_if<Answered>(&mysql)) {
            // Product and message contain text sent by the server, which may hold broken UTF-8;
            // the parser has to replace it before the text is passed on.
            EXPECT_TRUE(is_valid_utf8(answered->product));
        }
        if (auto* away = std::get_if<TurnedAway>(&mysql)) {
            EXPECT_TRUE(is_valid_utf8(away->message));
        }
        (void)mysql_payload_length(data);
        (void)mongodb_body_length(data);
        // Even an empty or senseless body counts as MongoDB, because the reply header has been
        // checked before; only the version may be missing.
        EXPECT_TRUE(std::holds_alternative<Answered>(mongodb_answer(data)));
    };
    // Covers each possible cut, from the empty input (n = 0) to the complete one (n = v.size()),
    // so each bounds check meets data that ends right at its edge.
    for (const auto& v : valid)
        for (size_t n = 0; n <= v.size(); ++n)
            check_all(std::string_view(v).substr(0, n));
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 199. The empty input is why the lines that set data[0] first check
        // that there is a byte to set.
        std::string data(random() % 200, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        // Sometimes start like a real answer, so that the deeper branches see random tails.
        if (round % 3 == 1 && !data.empty())
            data[0] = '\x0A';
        // Of the 3000 rounds, a third start like a greeting, a third like an error packet, and the
        // rest stay fully random.
        if (round % 3 == 2 && !data.empty())
            data[0] = '\xFF';
        check_all(data);
    }
}
