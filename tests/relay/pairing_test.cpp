#include <gtest/gtest.h>

#include "relay/pairing.hpp"

namespace kavel {
namespace {

struct CodeCase {
    const char* typed;
    std::optional<std::string> canonical;
};

TEST(PairingCode, NormalisesWhatUsersTypeAndRejectsTheRest)
{
    const std::string canon = "TR-ABCD-EFGH-JK23";
    const CodeCase cases[] = {
        // Written forms of one code.
        { "TR-ABCD-EFGH-JK23", canon },
        { "tr-abcd-efgh-jk23", canon },
        { "TR ABCD EFGH JK23", canon },
        { "TR.ABCD.EFGH.JK23", canon },
        { "TRABCDEFGHJK23", canon },
        { "ABCD-EFGH-JK23", canon },
        { "abcdefghjk23", canon },
        { "tr-ABCD-efgh-JK23", canon },
        { "  \tTR-ABCD-EFGH-JK23\r\n ", canon },
        { "TR-ABCD\n-EFGH-\nJK23", canon },
        // Non-ASCII characters are dropped before counting: an accented letter, a symbol,
        // full-width digits (which are not ASCII digits).
        { "TR-ABCD-\xC3\xA9"
          "EFGH-JK23",
            canon },
        { "TR\xE2\x80\x94"
          "ABCD\xE2\x80\x94"
          "EFGH\xE2\x80\x94"
          "JK23",
            canon },
        { "TR-ABCD-EFGH-JK23\xEF\xBC\x92", canon },
        // Every character of the alphabet is accepted.
        { "ABCDEFGHJKLM", "TR-ABCD-EFGH-JKLM" },
        { "NPQRSTUVWXYZ", "TR-NPQR-STUV-WXYZ" },
        { "234567892345", "TR-2345-6789-2345" },
        // A 12-character body that begins with TR stays whole.
        { "TRAB-CDEF-GHJK", "TR-TRAB-CDEF-GHJK" },
        { "TR-TRAB-CDEF-GHJK", "TR-TRAB-CDEF-GHJK" },
        // Look-alikes are not mapped.
        { "TR-ABCD-EFGH-JKO3", std::nullopt },
        { "TR-ABCD-EFGH-JKI3", std::nullopt },
        { "TR-ABCD-EFGH-JK03", std::nullopt },
        { "TR-ABCD-EFGH-JK13", std::nullopt },
        // Wrong lengths.
        { "", std::nullopt },
        { "---", std::nullopt },
        { "ABCDEFGHJK2", std::nullopt }, // 11
        { "ABCDEFGHJK234", std::nullopt }, // 13
        { "ABCDEFGHJK23456", std::nullopt }, // 15
        { "TR-ABCD-EFGH-JK234", std::nullopt }, // 15 with the prefix
        // 14 that do not begin with TR.
        { "XY-ABCD-EFGH-JK23", std::nullopt },
        { "RT-ABCD-EFGH-JK23", std::nullopt },
        // The prefix in the middle is part of the body, and 14 characters then is no code.
        { "ABCD-TR-EFGH-JK23", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalize_code(c.typed), c.canonical);
    }
}

TEST(PairingCode, CanonicalFormIsAFixedPoint)
{
    for (const char* typed : { "tr abcd efgh jk23", "23456789ABCD", "TRTRABCDEFGH" }) {
        SCOPED_TRACE(typed);
        const auto once = normalize_code(typed);
        ASSERT_TRUE(once);
        EXPECT_EQ(once->size(), 17u);
        EXPECT_EQ(normalize_code(*once), once);
    }
}

} // namespace
} // namespace kavel
