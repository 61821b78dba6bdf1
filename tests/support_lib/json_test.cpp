// The strict JSON reader and the byte-exact writers.

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace kavel {
namespace {

TEST(JsonReadTest, StrictParse)
{
    struct Case {
        const char* what;
        std::string_view text;
        bool accepted;
    };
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
        EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error().cause);
    }
    auto repeated = json::parse_strict(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().cause, "duplicate field `id`");
}

TEST(JsonReadTest, StrictConversions)
{
    auto value = [](const char* text) { return *json::parse_strict(text); };
    EXPECT_EQ(*json::read_as<uint16_t>(value("65535"), "port"), 65535);
    EXPECT_EQ(*json::read_as<uint16_t>(value("0"), "port"), 0);
    EXPECT_EQ(*json::read_as<int32_t>(value("-5"), "n"), -5);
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
    const Rejected u16[] = { { "65536", "" }, { "-1", "" }, { "1.5", "" }, { "1.0", "" }, { "1e2", "" },
        { "\"1\"", "" }, { "null", "" }, { "true", "" }, { "18446744073709551616", "" } };
    for (const auto& r : u16)
        EXPECT_FALSE(json::read_as<uint16_t>(value(r.text), "port")) << r.text;
    EXPECT_FALSE(json::read_as<int8_t>(value("128"), "n"));
    EXPECT_FALSE(json::read_as<int8_t>(value("-129"), "n"));
    EXPECT_FALSE(json::read_as<uint64_t>(value("-1"), "n"));
    EXPECT_FALSE(json::read_as<std::string>(value("1"), "s"));
    EXPECT_FALSE(json::read_as<std::string>(value("null"), "s"));
    EXPECT_FALSE(json::read_as<bool>(value("1"), "b"));
    EXPECT_FALSE(json::read_as<double>(value("\"1\""), "x"));
    EXPECT_EQ(json::read_as<uint16_t>(value("65536"), "port").error().cause,
        "invalid value: integer `65536` out of range for `port`");
    EXPECT_EQ(json::read_as<std::string>(value("null"), "id").error().cause,
        "invalid type: null, expected a string for `id`");
}

TEST(JsonReadTest, RecordsByKeyOrPosition)
{
    const auto fields = { std::string_view("name"), std::string_view("port"), std::string_view("note") };
    struct Case {
        const char* what;
        const char* text;
        bool readable;
        std::string name;
        uint16_t port;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        { "object", R"({"name":"a","port":1,"note":"n"})", true, "a", 1, "n" },
        { "unknown keys skipped", R"({"x":[1],"name":"a","port":1,"zz":null})", true, "a", 1, std::nullopt },
        { "default for an absent optional", R"({"name":"a"})", true, "a", 80, std::nullopt },
        { "null is none for a nullable", R"({"name":"a","port":2,"note":null})", true, "a", 2, std::nullopt },
        { "array of field values", R"(["a",3,"n"])", true, "a", 3, "n" },
        { "short array uses defaults", R"(["a"])", true, "a", 80, std::nullopt },
        { "missing required", R"({"port":1})", false, "", 0, std::nullopt },
        { "null for a required", R"({"name":null})", false, "", 0, std::nullopt },
        { "null for an optional with default", R"({"name":"a","port":null})", false, "", 0, std::nullopt },
        { "wrong type", R"({"name":"a","port":"1"})", false, "", 0, std::nullopt },
        { "array too long", R"(["a",1,"n",4])", false, "", 0, std::nullopt },
        { "not a record", R"("a")", false, "", 0, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = json::parse_strict(c.text);
        ASSERT_TRUE(value);
        auto record = json::Record::open(*value, fields, "struct Thing");
        bool readable = false;
        if (record) {
            auto name = record->required<std::string>("name");
            auto port = record->optional<uint16_t>("port", 80);
            auto note = record->nullable<std::string>("note");
            readable = name && port && note;
            if (readable) {
                EXPECT_EQ(*name, c.name);
                EXPECT_EQ(*port, c.port);
                EXPECT_EQ(*note, c.note);
            }
        }
        EXPECT_EQ(readable, c.readable);
    }
}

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
        EXPECT_EQ(*json::write_pretty(json::Value(c.in)), c.out);
        EXPECT_EQ(json::parse_strict(c.out)->get<std::string>(), c.in);
    }
    EXPECT_FALSE(json::write_compact(json::Value(std::string("\xff"))));
}

} // namespace
} // namespace kavel
