// The strict JSON reader and the byte-exact writers.

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kavel {
namespace {

// Checks which texts the strict reader takes at all, with repeated keys refused in addition to
// malformed JSON.
TEST(JsonReadTest, StrictParse)
{
    struct Case {
        const char* what;
        std::string_view text;
        bool accepted;
    };
    // Repeats count per object. The same key may stand in a sibling or at another level, but a key
    // must still be remembered once a nested object has ended, as in {"a":{"b":1},"a":2}. The
    // parser library skips a leading byte-order mark on its own, so refusing one takes a check of
    // the reader's own.
    const Case cases[] = {
        { "object", R"({"a":1,"b":[1,2],"c":{"a":1}})", true },
        { "white space around", " \t\r\n{}\n ", true },
        { "same key in sibling objects", R"([{"a":1},{"a":2}])", true },
        { "same key at two levels", R"({"a":{"a":1}})", true },
        { "same key inside an array value", R"({"a":[{"a":1}],"b":2})", true },
        { "repeated key", R"({"a":1,"a":1})", false },
        { "repeated key after a nested object", R"({"a":{"b":1},"a":2})", false },
        { "repeated nested key", R"({"x":{"a":1,"a":2}})", false },
        { "repeated key in array element", R"([{"k":1,"k":2}])", false },
        { "keys differing in case", R"({"a":1,"A":1})", true },
        { "empty", "", false },
        { "trailing text", "{} x", false },
        { "second value", "1 2", false },
        { "trailing comma", "[1,]", false },
        { "comment", "[1] // no", false },
        { "single quotes", "['a']", false },
        { "byte-order mark", "\xEF\xBB\xBF{}", false },
        { "invalid UTF-8 in a string", "[\"\xC3\"]", false },
        { "raw control character", "[\"a\nb\"]", false },
        { "lone surrogate escape", R"(["\udc00"])", false },
        { "surrogate pair", R"(["\ud83d\ude00"])", true },
        { "NaN", "[NaN]", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = json::parse_strict(c.text);
        // The cause is printed when a text that should pass is refused; error() may be read only
        // on a failed result, hence the condition.
        EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error().cause);
    }
    auto repeated = json::parse_strict(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().cause, "duplicate field `id`");
}

// Conversions neither round, wrap nor change type. The one widening accepted here is an integer
// read as a double, so "2" gives 2.0, while "1.0" is refused for an integer.
TEST(JsonReadTest, StrictConversions)
{
    // Dereferences without a check, so the texts passed in must be valid JSON; only the conversion
    // afterwards may fail.
    auto value = [](const char* text) { return *json::parse_strict(text); };
    EXPECT_EQ(*json::read_as<uint16_t>(value("65535"), "port"), 65535);
    EXPECT_EQ(*json::read_as<uint16_t>(value("0"), "port"), 0);
    EXPECT_EQ(*json::read_as<int32_t>(value("-5"), "n"), -5);
    // The largest uint64_t does not fit a signed 64-bit integer, so the value has to stay unsigned
    // from parser to result.
    EXPECT_EQ(*json::read_as<uint64_t>(value("18446744073709551615"), "n"), UINT64_MAX);
    EXPECT_EQ(*json::read_as<int64_t>(value("-9223372036854775808"), "n"), INT64_MIN);
    EXPECT_EQ(*json::read_as<double>(value("2"), "x"), 2.0);
    EXPECT_EQ(*json::read_as<double>(value("2.5"), "x"), 2.5);
    EXPECT_EQ(*json::read_as<std::string>(value(R"("é\n")"), "s"), "é\n");
    EXPECT_TRUE(*json::read_as<bool>(value("true"), "b"));

    struct Rejected {
        const char* text;
        const char* type;
    };
    // 1.0 and 1e2 are whole numbers, but their notation makes them floating point and they are
    // refused. The last text is 2^64, one more than the largest 64-bit integer, and must not wrap
    // to 0.
    const Rejected u16[] = { { "65536", "" }, { "-1", "" }, { "1.5", "" }, { "1.0", "" }, { "1e2", "" },
        { "\"1\"", "" }, { "null", "" }, { "true", "" }, { "18446744073709551616", "" } };
    for (const auto& r : u16)
        EXPECT_FALSE(json::read_as<uint16_t>(value(r.text), "port")) << r.text;
    // 128 and -129 lie one step outside the int8_t range at either end.
    EXPECT_FALSE(json::read_as<int8_t>(value("128"), "n"));
    EXPECT_FALSE(json::read_as<int8_t>(value("-129"), "n"));
    EXPECT_FALSE(json::read_as<uint64_t>(value("-1"), "n"));
    EXPECT_FALSE(json::read_as<std::string>(value("1"), "s"));
    EXPECT_FALSE(json::read_as<std::string>(value("null"), "s"));
    EXPECT_FALSE(json::read_as<bool>(value("1"), "b"));
    EXPECT_FALSE(json::read_as<double>(value("\"1\""), "x"));
    // A number of the right type that does not fit is an invalid value and is quoted; a wrong type
    // is an invalid type and names what was expected. Both end with the field name passed in.
    EXPECT_EQ(json::read_as<uint16_t>(value("65536"), "port").error().cause,
        "invalid value: integer `65536` out of range for `port`");
    EXPECT_EQ(json::read_as<std::string>(value("null"), "id").error().cause,
        "invalid type: null, expected a string for `id`");
}

// A record may be an object, read by key, or an array, read by position. Each row goes through the
// same three fields: a required name, and an optional port and note.
TEST(JsonReadTest, FieldsByKeyOrPosition)
{
    struct Case {
        const char* what;
        const char* text;
        std::string fault; // empty: readable
        std::string name;
        uint16_t port;
        std::string note;
    };
    // Several rows hold two faults to pin which one is reported. {"port":"1"} lacks name, which is
    // asked for first, yet the wrong type of port wins, so a missing field cannot be final when
    // required() runs. A short array is fine while only optional fields are cut off: ["a"] keeps
    // port 80, but [] fails on its length.
    const Case cases[] = {
        { "object", R"({"name":"a","port":1,"note":"n"})", "", "a", 1, "n" },
        { "unknown keys skipped", R"({"x":[1],"name":"a","port":1,"zz":null})", "", "a", 1, "" },
        { "default for an absent optional", R"({"name":"a"})", "", "a", 80, "" },
        { "array of field values", R"(["a",3,"n"])", "", "a", 3, "n" },
        { "short array uses defaults", R"(["a"])", "", "a", 80, "" },
        { "missing required", R"({"port":1})", "missing field `name`" },
        { "null for a required", R"({"name":null})", "invalid type: null, expected a string for `name`" },
        { "null for an optional with default", R"({"name":"a","port":null})",
            "invalid type: null, expected an integer for `port`" },
        { "wrong type outranks a missing field", R"({"port":"1"})",
            "invalid type: string, expected an integer for `port`" },
        { "short array missing a required field", R"([])", "invalid length 0, expected struct Thing with 3 elements" },
        { "array too long", R"(["a",1,"n",4])", "invalid length 4, expected struct Thing with 3 elements" },
        { "not a record", R"("a")", "invalid type: string, expected struct Thing" },
        // Repeats count only among the fields read.
        { "unknown key repeated", R"({"name":"a","x":1,"x":{"y":2},"x":[3]})", "", "a", 80, "" },
        { "repeat inside an unknown member", R"({"x":{"k":1,"k":2},"name":"a","y":[{"k":1,"k":2}]})", "", "a", 80, "" },
        { "repeat inside a field read whole is its own reader's",
            R"({"name":"a","port":7,"note":"n","z":{"z":1,"z":1}})", "", "a", 7, "n" },
        { "field repeated", R"({"name":"a","port":1,"port":1})", "duplicate field `port`" },
        { "field given three times", R"({"port":1,"name":"a","port":{"deep":[1,{"x":2}]},"port":3})",
            "duplicate field `port`" },
        { "repeat outranks a missing field", R"({"port":1,"port":2})", "duplicate field `port`" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lenient parser is needed here: parse_strict would refuse the rows with repeats
        // before Fields saw them. Parsing must succeed even in rows that expect a fault.
        auto value = json::parse_records(c.text);
        ASSERT_TRUE(value) << value.error().cause;
        std::string name;
        // The starting value serves as the default, since optional() leaves the variable alone
        // when the field is absent.
        uint16_t port = 80;
        std::string note;
        // The order of these names also gives the array positions: ["a",3,"n"] puts 3 into port.
        json::Fields fields(*value, { "name", "port", "note" }, "struct Thing");
        fields.required("name", name);
        fields.optional("port", port);
        fields.optional("note", note);
        // The calls above report nothing themselves; the fault that wins comes out here.
        auto done = fields.result();
        if (c.fault.empty()) {
            ASSERT_TRUE(done) << done.error().cause;
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(note, c.note);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().cause, c.fault);
        }
    }
}

// The reader marks a repeat where it stands and goes on: whatever follows is read as usual, the
// marked member keeps its place, and a value taken whole is refused at the first repeat.
TEST(JsonReadTest, RepeatedKeysAreMarkedWhereTheyStand)
{
    // The key a stands three times at the top level, with a number, an object and null, so the
    // kind of value makes no difference. The a inside skip belongs to another object and is no
    // repeat of it.
    auto value
        = json::parse_records(R"({"a":1,"b":{"c":[1,{"d":2}]},"a":{"skip":[{"a":1}]},"e":[true],"a":null,"f":"z"})");
    ASSERT_TRUE(value) << value.error().cause;
    std::vector<std::string> keys;
    for (const auto& [key, member] : value->items())
        keys.push_back(key);
    // One entry per key, in order of first appearance: the later repeats neither move a nor add a
    // second one.
    EXPECT_EQ(keys, (std::vector<std::string> { "a", "b", "e", "f" }));
    EXPECT_TRUE(value->at("a").is_discarded());
    // b stands before the first repeat and e between the two, so both must come through whole.
    EXPECT_EQ(*json::write_compact(value->at("b")), R"({"c":[1,{"d":2}]})");
    EXPECT_EQ(*json::write_compact(value->at("e")), "[true]");
    EXPECT_EQ(value->at("f"), "z");

    // Objects with many members find repeats through their index.
    std::string many = "{";
    // Each round leaves a comma at the end, which lets the same text either take one more member
    // or be closed.
    for (int i = 0; i < 100; ++i)
        many += fmt::format(R"("k{}":{},)", i, i);
    // 101 members with 100 different keys; the repeat comes last, long after the first k3.
    auto late = many + R"("k3":0})";
    auto strict = json::parse_strict(late);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().cause, "duplicate field `k3`");
    auto marked = json::parse_records(late);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->size(), 100u);
    EXPECT_TRUE(marked->at("k3").is_discarded());
    EXPECT_EQ(marked->at("k99"), 99);
    // Overwrites the last comma, which makes the text valid without the repeat. Getting the same
    // text back proves insertion order, since sorted keys would put k10 before k2.
    many.back() = '}';
    EXPECT_EQ(*json::write_compact(*json::parse_strict(many)), many) << "member order";
}

// An error message must stay short however long the offending token is, show where it was cut and
// remain valid UTF-8.
TEST(JsonReadTest, ErrorsQuoteOnlyAShortPieceOfTheText)
{
    // One MiB, far beyond the 300 bytes a message may take below.
    const std::string huge(1 << 20, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string_view quoted; // the start of the quoted piece, and the piece's end
    };
    // In the last row the 37 x are followed by two characters of 2 bytes each, at bytes 37-38 and
    // 39-40. A cut after 38 or 40 bytes would split one of them and leave invalid UTF-8. In the
    // format strings, doubled braces stand for single ones and {0} inserts the same key twice.
    const Case cases[] = {
        { "unterminated string", "{\"k\":\"" + huge, "missing closing quote; last read: '\"aaaa" },
        { "unterminated key", "{\"" + huge, "missing closing quote; last read: '\"aaaa" },
        { "number too large", "[1" + std::string(1 << 20, '0') + "]", "number overflow parsing '1000" },
        { "repeated long key", fmt::format(R"({{"{0}":1,"{0}":2}})", huge), "duplicate field `aaaa" },
        { "cut before a character, not inside it",
            fmt::format(R"({{"{0}":1,"{0}":2}})", std::string(37, 'x') + "\u00e9\u00e9" + huge),
            "duplicate field `xxxx" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = json::parse_strict(c.text);
        ASSERT_FALSE(parsed);
        const std::string& message = parsed.error().cause;
        EXPECT_NE(message.find(c.quoted), std::string::npos) << message.substr(0, 300);
        EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
        // The ellipsis marks the cut, so a reader can tell a shortened piece from a whole one.
        EXPECT_NE(message.find("\u2026"), std::string::npos) << message;
        EXPECT_TRUE(is_valid_utf8(message)) << message;
    }
    // A short token is quoted whole: the parser's own message.
    for (std::string_view text : { "[tru]", "{\"a\":\"b", "[1,]" }) {
        // Taken from the library at run time rather than written out, so the comparison follows
        // its wording. If the library accepted the text, own would stay empty and the comparison
        // below would fail.
        std::string own;
        try {
            [[maybe_unused]] auto ignored = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& e) {
            own = e.what();
        }
        auto parsed = json::parse_strict(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().cause, own);
    }
}

// Members keep the order in which they were added, z before a. The pretty form indents by two
// spaces, keeps empty lists and objects on one line and ends without a newline.
TEST(JsonWriteTest, CompactAndPretty)
{
    json::Value v = json::Value::object();
    v["z"] = 1;
    v["a"] = nullptr;
    v["list"] = json::Value::array({ 1, "two", false });
    v["empty_list"] = json::Value::array();
    v["empty_object"] = json::Value::object();
    v["nested"] = json::Value::object();
    v["nested"]["k"] = "v";
    EXPECT_EQ(*json::write_compact(v),
        R"({"z":1,"a":null,"list":[1,"two",false],"empty_list":[],"empty_object":{},"nested":{"k":"v"}})");
    EXPECT_EQ(*json::write_pretty(v), R"({
  "z": 1,
  "a": null,
  "list": [
    1,
    "two",
    false
  ],
  "empty_list": [],
  "empty_object": {},
  "nested": {
    "k": "v"
  }
})");
}

TEST(JsonWriteTest, StringEscapes)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The row with control characters passes its size of 3, because the string would otherwise end
    // at its first byte, the zero.
    const Case cases[] = {
        { "plain", "\"plain\"" },
        { "quote \" backslash \\", R"("quote \" backslash \\")" },
        { "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")" },
        { "\x7f / <>&'", "\"\x7f / <>&'\"" },
        { "Zoë, Øre, 東京, 😀", "\"Zoë, Øre, 東京, 😀\"" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(*json::write_compact(json::Value(c.in)), c.out);
        // A lone string has no layout, so both writers must agree on it.
        EXPECT_EQ(*json::write_pretty(json::Value(c.in)), c.out);
        EXPECT_EQ(json::parse_strict(c.out)->get<std::string>(), c.in);
    }
    // The byte FF occurs nowhere in valid UTF-8. The writer must return a failure for it, where
    // the library's own dump throws by default.
    EXPECT_FALSE(json::write_compact(json::Value(std::string("\xff"))));
}

} // namespace
} // namespace kavel
