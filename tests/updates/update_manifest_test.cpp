/*
 * Checks how an update manifest in JSON becomes the one release meant for a platform. A list of
 * platform keys, the most specific first, decides which entry under `platforms` is taken; a
 * manifest without that object gives its address and signature at the top level. The refusals pin
 * the error texts, which name the field or platform at fault.
 */
#include <gtest/gtest.h>

#include "updates/update_manifest.hpp"

using namespace kavel;

namespace {

// Fixed here instead of taken from this_platform_keys(), so the manifest cases do not depend on
// the machine that runs them.
const std::vector<std::string> linux_keys = { "linux-x86_64" };

} // namespace

TEST(UpdateManifest, PlatformKeysMostSpecificFirst)
{
    // Holds for a build on 64-bit x86 Linux; elsewhere this expectation has to change.
    EXPECT_EQ(this_platform_keys(), (std::vector<std::string> { "linux-x86_64" }));
    // The installer kind adds a longer key in front and keeps the plain one as a fallback; without
    // a kind the plain key stands alone.
    EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
        (std::vector<std::string> { "windows-x86_64-nsis", "windows-x86_64" }));
    EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt), (std::vector<std::string> { "windows-x86_64" }));
}

// Covers which address and signature win. An entry for the platform beats the top-level pair, the
// key with the installer kind beats the plain key wherever it stands in the object, and
// `platforms` set to null counts as absent. An entry for another platform may even have the wrong
// type, such as the number 7, without harm.
TEST(UpdateManifest, ReadsTheReleaseForThisPlatform)
{
    const struct {
        std::string_view name, body;
        std::vector<std::string> keys;
        std::string_view url, signature;
    } cases[] = {
        { "one pair for all", R"({"version":"0.9.0","url":"https://x/i","signature":"c2ln"})", linux_keys,
            "https://x/i", "c2ln" },
        { "this platform", R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
            "linux-x86_64":{"url":"l","signature":"ls","extra":1}},"url":"top","signature":"tops"})",
            linux_keys, "l", "ls" },
        { "installer kind first", R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
            "windows-x86_64-nsis":{"url":"n","signature":"ns"}}})",
            platform_keys("windows", "x86_64", "nsis"), "n", "ns" },
        { "plain key when the kind is missing",
            R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
            "windows-x86_64-msi":{"url":"m","signature":"ms"}}})",
            platform_keys("windows", "x86_64", "nsis"), "w", "ws" },
        { "other platforms' entries are not read", R"({"version":"0.9.0","platforms":{"darwin-aarch64":7,
            "linux-x86_64":{"url":"l","signature":"ls"}}})",
            linux_keys, "l", "ls" },
        { "nulls and unknown keys", R"({"version":"0.9.0","notes":null,"pub_date":null,"platforms":null,"x":[1],
            "url":"u","signature":"s"})",
            linux_keys, "u", "s" },
    };
    for (const auto& c : cases) {
        auto read = read_update_manifest(c.body, c.keys);
        ASSERT_TRUE(read) << c.name << ": " << read.error().text();
        EXPECT_EQ(read->version, "0.9.0") << c.name;
        EXPECT_EQ(read->url, c.url) << c.name;
        EXPECT_EQ(read->signature, c.signature) << c.name;
    }

    // The offset is taken into account: 06:06:07 at +01:00 is 05:06:07 UTC, which is 1741064767
    // seconds after the epoch.
    auto dated = read_update_manifest(
        R"({"version":"1.0.0-rc.1","notes":"Fixes.","pub_date":"2025-03-04T06:06:07+01:00","url":"u","signature":"s"})",
        linux_keys);
    ASSERT_TRUE(dated) << dated.error().text();
    EXPECT_EQ(dated->notes, "Fixes.");
    EXPECT_EQ(dated->pub_date, (UtcTime { 1741064767, 0 }));
}

// Each body has one fault. Note the manifest that lists just windows-x86_64 beside a top-level
// pair: once `platforms` is an object, the pair is no fallback for a platform missing from it. A
// null `url` is reported like an absent one, while a wrong type gets its own message.
TEST(UpdateManifest, RefusesWhatCannotBeInstalled)
{
    const struct {
        // `error` is the beginning of the expected text, not all of it, because the empty body's
        // message goes on with the JSON parser's own detail.
        std::string_view body, error;
    } cases[] = {
        { "", "the updater response is not valid JSON: " },
        { "[]", "the updater response is not a JSON object" },
        { R"({"version":"0.9.0","version":"1.0.0","url":"u","signature":"s"})",
            "the updater response is not valid JSON: duplicate field `version`" },
        { R"({"url":"u","signature":"s"})", "invalid updater response: missing field `version`" },
        { R"({"version":9,"url":"u","signature":"s"})",
            "invalid updater response: invalid type: integer, expected a string for `version`" },
        { R"({"version":"v0.9","url":"u","signature":"s"})",
            "invalid value for `version`: `v0.9` is not a semantic version" },
        { R"({"version":"0.9.0","pub_date":"yesterday","url":"u","signature":"s"})",
            "invalid value for `pub_date`: `yesterday` is not an RFC 3339 date and time" },
        { R"({"version":"0.9.0","pub_date":"2025-02-30T00:00:00Z","url":"u","signature":"s"})",
            "invalid value for `pub_date`: `2025-02-30T00:00:00Z` is not an RFC 3339 date and time" },
        { R"({"version":"0.9.0","pub_date":20250101,"url":"u","signature":"s"})",
            "invalid value for `pub_date`: invalid type: integer, expected a string for `pub_date`" },
        { R"({"version":"0.9.0","signature":"s"})", "the `url` field was not set on the updater response" },
        { R"({"version":"0.9.0","url":"u"})", "the `signature` field was not set on the updater response" },
        { R"({"version":"0.9.0","url":null,"signature":"s"})", "the `url` field was not set on the updater response" },
        { R"({"version":"0.9.0","url":["u"],"signature":"s"})",
            "invalid updater response: invalid type: sequence, expected a string for `url`" },
        { R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"}},"url":"u","signature":"s"})",
            "the updater response has no entry for the platform `linux-x86_64`" },
        { R"({"version":"0.9.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
            "the `url` field was not set on the platform `linux-x86_64` of the updater response" },
        { R"({"version":"0.9.0","platforms":{"linux-x86_64":"https://x"}})",
            "invalid value in the platform `linux-x86_64` of the updater response: expected an object" },
        { R"({"version":"0.9.0","platforms":[]})",
            "invalid updater response: invalid type: sequence, expected an object for `platforms`" },
    };
    for (const auto& c : cases) {
        auto read = read_update_manifest(c.body, linux_keys);
        ASSERT_FALSE(read) << c.body;
        EXPECT_TRUE(read.error().text().starts_with(c.error)) << c.body << "\n  gave: " << read.error().text();
    }
    // With several keys tried, the message names them all in the order of the search.
    auto windows
        = read_update_manifest(R"({"version":"0.9.0","platforms":{}})", platform_keys("windows", "x86_64", "msi"));
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().text(),
        "the updater response has no entry for the platform `windows-x86_64-msi` or `windows-x86_64`");
}
