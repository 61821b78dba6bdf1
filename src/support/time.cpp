#include "support/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kavel {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), after Howard Hinnant.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day;
};

Civil civil_from_days(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return { y + (m <= 2), m, d };
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m)
{
    static constexpr unsigned days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Reads exactly `count` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, size_t& pos, size_t count)
{
    if (pos + count > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

UtcTime utc_now()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    int64_t seconds = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    return { seconds, static_cast<uint32_t>(nanos) };
}

std::string format_rfc3339(UtcTime time)
{
    int64_t days = time.seconds / 86400;
    int64_t rest = time.seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil date = civil_from_days(days);
    std::string text = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, rest / 3600, rest / 60 % 60, rest % 60);
    if (time.nanos != 0) {
        if (time.nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", time.nanos / 1'000'000);
        else if (time.nanos % 1'000 == 0)
            text += fmt::format(".{:06}", time.nanos / 1'000);
        else
            text += fmt::format(".{:09}", time.nanos);
    }
    text += 'Z';
    return text;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text)
{
    size_t pos = 0;
    auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-'))
        return std::nullopt;
    auto month = digits(text, pos, 2);
    if (!month || *month < 1 || *month > 12 || !expect(text, pos, '-'))
        return std::nullopt;
    auto day = digits(text, pos, 2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    auto hour = digits(text, pos, 2);
    if (!hour || *hour > 23 || !expect(text, pos, ':'))
        return std::nullopt;
    auto minute = digits(text, pos, 2);
    if (!minute || *minute > 59 || !expect(text, pos, ':'))
        return std::nullopt;
    auto second = digits(text, pos, 2);
    // A leap second (60) is accepted and folded into the next second, as common readers do.
    if (!second || *second > 60)
        return std::nullopt;

    uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t count = 0;
        uint32_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 9) {
                nanos += static_cast<uint32_t>(text[pos] - '0') * scale;
                scale /= 10;
            }
            ++count;
            ++pos;
        }
        if (count == 0)
            return std::nullopt;
    }

    int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos] == '-';
        ++pos;
        auto oh = digits(text, pos, 2);
        if (!oh || *oh > 23 || !expect(text, pos, ':'))
            return std::nullopt;
        auto om = digits(text, pos, 2);
        if (!om || *om > 59)
            return std::nullopt;
        offset = static_cast<int64_t>(*oh * 3600 + *om * 60) * (negative ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const int64_t seconds
        = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    // The offset or a leap second can carry the UTC value past year 0000 or 9999. Such a time would be
    // written back with a year that is not four digits, which no reader takes, so a list that held
    // it would become unreadable at its next save.
    if (seconds < days_from_civil(0, 1, 1) * 86400 || seconds >= days_from_civil(10000, 1, 1) * 86400)
        return std::nullopt;
    return UtcTime { seconds, nanos };
}

} // namespace kavel
