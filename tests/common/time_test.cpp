// RFC 3339 time: every accepted form, every rejection, and the written UTC form.

#include <gtest/gtest.h>

#include "support/time.hpp"

namespace kavel {
namespace {

// Midnight UTC of that day plus 18367 seconds (5 * 3600 + 6 * 60 + 7); the cases below add to it
// or subtract from it.
constexpr int64_t base = 1'741'064'767;   // 2025-03-04T05:06:07Z

TEST(TimeTest, Reading)
{
    struct Case {
        const char* text;
        UtcTime expected;
    };
    // An offset is subtracted to reach UTC: +02:00 gives base - 7200, -05:30 gives base + 19800.
    // Local 00:30 at +01:00 falls on the day before: midnight (base - 18367) plus 1800 minus 3600.
    // Digits after the ninth are cut off, nanoseconds count forward even before 1970, and second
    // 60 becomes the first second of the next minute, here the start of 2017.
    const Case cases[] = {
        { "2025-03-04T05:06:07Z", { base, 0 } },
        { "2025-03-04t05:06:07z", { base, 0 } },
        { "2025-03-04 05:06:07Z", { base, 0 } },
        { "2025-03-04 05:06:07+02:00", { base - 7200, 0 } },
        { "2025-03-04T05:06:07-05:30", { base + 19800, 0 } },
        { "2025-03-04T05:06:07+00:00", { base, 0 } },
        { "2025-03-04T05:06:07-00:00", { base, 0 } },
        { "2025-03-04T05:06:07.5Z", { base, 500'000'000 } },
        { "2025-03-04T05:06:07.123456789Z", { base, 123'456'789 } },
        { "2025-03-04T05:06:07.1234567891234Z", { base, 123'456'789 } },
        { "2025-03-04T05:06:07.000000001+01:00", { base - 3600, 1 } },
        { "2025-03-04T00:30:00+01:00", { base - 18367 - 1800, 0 } },
        { "1970-01-01T00:00:00Z", { 0, 0 } },
        { "1969-12-31T23:59:59.25Z", { -1, 250'000'000 } },
        { "2024-02-29T00:00:00Z", { 1'709'164'800, 0 } },
        { "2000-02-29T00:00:00Z", { 951'782'400, 0 } },
        { "2016-12-31T23:59:60Z", { 1'483'228'800, 0 } },
        { "9999-12-31T23:59:59Z", { 253'402'300'799, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(TimeTest, Rejections)
{
    // Fields have a fixed width and range, the day must exist in its month and year (1900 had no
    // 29 February), an offset needs its colon, and nothing may stand before or after the time.
    const char* rejected[] = {
        "", "2025-03-04", "2025-03-04T05:06:07", "2025-03-04T05:06Z", "2025-03-04X05:06:07Z",
        "2025-3-04T05:06:07Z", "25-03-04T05:06:07Z", "2025-13-04T05:06:07Z", "2025-00-04T05:06:07Z",
        "2025-02-29T05:06:07Z", "1900-02-29T00:00:00Z", "2025-04-31T05:06:07Z", "2025-03-00T05:06:07Z",
        "2025-03-04T24:00:00Z", "2025-03-04T05:60:07Z", "2025-03-04T05:06:61Z", "2025-03-04T05:06:07.Z",
        "2025-03-04T05:06:07+0200", "2025-03-04T05:06:07+02", "2025-03-04T05:06:07+24:00",
        "2025-03-04T05:06:07+02:60", "2025-03-04T05:06:07Z ", " 2025-03-04T05:06:07Z", "2025-03-04T05:06:07ZZ",
        "2025-03-04T05:06:07UTC", "2025-03-04T05:06:07,5Z", "２０２５-03-04T05:06:07Z",
    };
    for (const char* text : rejected)
        EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(TimeTest, Writing)
{
    struct Case {
        UtcTime time;
        const char* text;
    };
    // The fraction comes in groups of three digits, as few as lose nothing: 500'000'000 gives
    // .500, 123'456'000 gives six digits, and 123'456'700 needs nine, trailing zeros included.
    const Case cases[] = {
        { { base, 0 }, "2025-03-04T05:06:07Z" },
        { { base, 250'000'000 }, "2025-03-04T05:06:07.250Z" },
        { { base, 500'000'000 }, "2025-03-04T05:06:07.500Z" },
        { { base, 1'000'000 }, "2025-03-04T05:06:07.001Z" },
        { { base, 123'456'000 }, "2025-03-04T05:06:07.123456Z" },
        { { base, 1'000 }, "2025-03-04T05:06:07.000001Z" },
        { { base, 123'456'700 }, "2025-03-04T05:06:07.123456700Z" },
        { { base, 1 }, "2025-03-04T05:06:07.000000001Z" },
        { { 0, 0 }, "1970-01-01T00:00:00Z" },
        { { -1, 0 }, "1969-12-31T23:59:59Z" },
        { { 951'782'400, 0 }, "2000-02-29T00:00:00Z" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.time), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
    }
}

TEST(TimeTest, NowIsUtcAndOrdered)
{
    const UtcTime a = utc_now();
    const UtcTime b = utc_now();
    // Equal readings pass, since both calls may fall within one step of the clock.
    EXPECT_LE(a, b);
    EXPECT_LT(a.nanos, 1'000'000'000u);
    EXPECT_GT(a.seconds, base);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(a)), a);
}

} // namespace
} // namespace kavel
