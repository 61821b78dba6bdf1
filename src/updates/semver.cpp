/*
 * Parses semantic versions strictly and orders them by precedence. parse_semver cuts the build
 * data and then the pre-release off the end, checks the identifiers of each, and reads what is
 * left as three numbers. compare_precedence relies on those checks, above all on numeric
 * pre-release identifiers having no leading zeros.
 */
#include "updates/semver.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kavel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero, within 64 bits.
bool read_number(std::string_view s, uint64_t& out)
{
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return false;
    uint64_t value = 0;
    for (char c : s) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a further digit 5 still
        // fits in 64 bits, while a 6 is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = s.find(sep, start);
        // An empty piece is kept, so "1..2" gives three parts and an empty text gives one. That
        // lets the callers reject stray dots and a bare trailing "-" or "+".
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_without_leading_zero)
{
    for (auto id : ids) {
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
            return false;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
            return false;
    }
    return true;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    // Numeric identifiers were never converted, so they may exceed 64 bits and are compared as
    // text: "9" is below "10" because it is shorter.
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn)
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

Result<SemVer> parse_semver(std::string_view text)
{
    auto invalid = [&] { return fail(fmt::format("`{}` is not a semantic version", text)); };
    std::string_view rest = text;
    SemVer version;
    // The build data goes first because it may itself contain "-": in "1.0.0+a-b" the hyphen does
    // not start a pre-release. Leading zeros are allowed here, as in "+007".
    if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const auto ids = split(rest.substr(plus + 1), '.');
        if (!valid_identifiers(ids, false))
            return invalid();
        version.build.assign(ids.begin(), ids.end());
        rest = rest.substr(0, plus);
    }
    // Only the first "-" separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
        const auto ids = split(rest.substr(dash + 1), '.');
        if (!valid_identifiers(ids, true))
            return invalid();
        version.pre_release.assign(ids.begin(), ids.end());
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3 || !read_number(core[0], version.major) || !read_number(core[1], version.minor)
        || !read_number(core[2], version.patch))
        return invalid();
    return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // With equal numbers, the side without a pre-release wins: 1.0.0 is above 1.0.0-rc.1.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    // The first difference decides: for rc.2 against rc.10, "rc" ties and 2 is below 10. If all
    // shared identifiers tie, the length decides, so "alpha" is below "alpha.1".
    for (size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace kavel
