// Lenient decoding and white space, as the probes use them on text from outside.

#include <gtest/gtest.h>

#include "support/utf8.hpp"

using namespace kavel;

// A decoder passes by reproducing valid text byte for byte and putting U+FFFD (EF BF BD) where
// bytes fit no character.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string in, out;
        bool valid;
    };
    // E2 86 could still begin a character, so the pair costs one replacement. F4 cannot be
    // followed by 90, so F4 and the three bytes after it are replaced singly, giving four. The
    // literals around \xFF are split because a hex escape would swallow the "b", and the explicit
    // length 3 keeps the NUL inside the string.
    const Case cases[] = {
        { "plain", "plain", true },
        { "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", true },
        { "a\xFF"
          "b",
            "a\xEF\xBF\xBD"
            "b",
            false },
        { "\xC3", "\xEF\xBF\xBD", false }, // cut short at the end
        { "\xE2\x86", "\xEF\xBF\xBD", false }, // one subpart, one replacement
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false }, // overlong
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false }, // surrogate
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false }, // above U+10FFFF
        { std::string("a\0b", 3), std::string("a\0b", 3), true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    }
}

TEST(Utf8, WhiteSpaceIsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim_whitespace(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace("\xE2\x86\x92"), "\xE2\x86\x92");
    // U+2003 directly follows a plain space here, so a run of mixed white space must count as one
    // separator and yield no empty piece.
    const auto pieces = split_whitespace("  HTTP/1.1\t200 \xE2\x80\x83OK\r\n");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "HTTP/1.1");
    EXPECT_EQ(pieces[1], "200");
    EXPECT_EQ(pieces[2], "OK");
    EXPECT_TRUE(split_whitespace(" \n ").empty());
    EXPECT_EQ(ascii_lower("HeLLo \xC3\x89"), "hello \xC3\x89");
    EXPECT_TRUE(equals_ignore_ascii_case("mssqlServer", "MSSQLSERVER"));
    EXPECT_FALSE(equals_ignore_ascii_case("MSSQLSERVER1", "MSSQLSERVER"));
}
