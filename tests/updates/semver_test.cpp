/*
 * Checks how version texts are read and ordered. parse_semver either yields the parts of a text or
 * refuses it with a message that quotes it, and compare_precedence is then fed with parsed
 * versions, so the ordering test relies on the reading.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "updates/semver.hpp"

using namespace kavel;

TEST(SemVer, ReadsTheStrictFormOnly)
{
    auto full = parse_semver("1.22.333-rc.1.x-y+build.007");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->major, 1u);
    EXPECT_EQ(full->minor, 22u);
    EXPECT_EQ(full->patch, 333u);
    EXPECT_EQ(full->pre_release, (std::vector<std::string> { "rc", "1", "x-y" }));
    EXPECT_EQ(full->build, (std::vector<std::string> { "build", "007" }));
    // The largest 64-bit unsigned number still fits; one more, 18446744073709551616, is among the
    // refused texts below.
    EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));

    for (std::string_view bad :
        { "", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
            "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3", "18446744073709551616.0.0", "1.2.x" }) {
        auto read = parse_semver(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().text(), fmt::format("`{}` is not a semantic version", bad));
    }
}

TEST(SemVer, PrecedenceFollowsTheRules)
{
    // Each is lower than the next.
    const std::vector<std::string_view> ascending = {
        "0.8.1",
        "0.8.2-0",
        "0.8.2-2",
        "0.8.2-10",
        "0.8.2-alpha",
        "0.8.2-alpha.1",
        "0.8.2-alpha.beta",
        "0.8.2-beta",
        "0.8.2-beta.2",
        "0.8.2-beta.11",
        "0.8.2-rc.1",
        "0.8.2",
        "0.8.10",
        "0.9.0",
        "0.10.0",
        "1.0.0",
        "10.0.0",
    };
    // The position in the list is the expected rank, so each pair is compared in both directions
    // and each version with itself. "0.8.2-2" before "0.8.2-10" shows that numeric parts compare
    // as numbers.
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j) {
            const auto order = compare_precedence(*parse_semver(ascending[i]), *parse_semver(ascending[j]));
            EXPECT_EQ(order, i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    // Build metadata has no part in precedence.
    EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
    // Letters compare by their ASCII codes, which puts capitals first.
    EXPECT_EQ(compare_precedence(*parse_semver("1.0.0-Z"), *parse_semver("1.0.0-a")), std::strong_ordering::less);
}
