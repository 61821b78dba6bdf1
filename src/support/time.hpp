#pragma once
// UTC date and time to the nanosecond, and its RFC 3339 text forms.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

struct UtcTime {
    int64_t seconds = 0; // since 1970-01-01T00:00:00Z
    uint32_t nanos = 0; // 0 to 999,999,999

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();

// "2025-03-04T05:06:07Z", with ".250", ".123456" or ".123456700" when the fraction is not zero:
// 3 digits for whole milliseconds, else 6 for whole microseconds, else 9.
std::string format_rfc3339(UtcTime time);

// Any RFC 3339 date-time: separator T, t or a space; Z, z or a numeric offset, converted to UTC;
// a fraction of any length held to the nanosecond. Nothing for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

} // namespace kavel
