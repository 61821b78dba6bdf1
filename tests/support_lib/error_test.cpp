// The error value: the chain of context texts and the system's I/O texts.

#include <gtest/gtest.h>

#include <cerrno>

#include "support/error.hpp"

namespace kavel {
namespace {

// text() gives the outermost context, or the cause when there is no context. Wrapping must leave
// the cause alone and append to context, so the innermost text comes first.
TEST(ErrorTest, OutermostTextIsWhatIsShown)
{
    const Error cause { "invalid type: null, expected a string for `id`", {} };
    EXPECT_EQ(cause.text(), cause.cause);

    const Error once = cause.with_context("read connections.json");
    EXPECT_EQ(once.text(), "read connections.json");
    EXPECT_EQ(once.cause, cause.cause);
    EXPECT_EQ(cause.context.size(), 0u) << "the lvalue form copies";

    // The temporary copy makes this a call on an rvalue, unlike the one above, and keeps once
    // unchanged.
    const Error twice = Error(once).with_context("outer");
    EXPECT_EQ(twice.text(), "outer");
    EXPECT_EQ(twice.context, (std::vector<std::string> { "read connections.json", "outer" }));
}

// The number in each text is the errno value itself, so these rows hold on systems that number and
// word the errors this way.
TEST(ErrorTest, SystemTexts)
{
    struct Case {
        int errnum;
        const char* text;
    };
    const Case cases[] = {
        { ENOENT, "No such file or directory (os error 2)" },
        { EACCES, "Permission denied (os error 13)" },
        { EISDIR, "Is a directory (os error 21)" },
        { ENOSPC, "No space left on device (os error 28)" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_error(c.errnum).text(), c.text);
        EXPECT_TRUE(io_error(c.errnum).context.empty());
    }
    // Set directly before the call that reads it, since library calls in between may overwrite
    // errno.
    errno = ENOENT;
    EXPECT_EQ(last_io_error().text(), "No such file or directory (os error 2)");
}

TEST(ErrorTest, ResultsCarryTheError)
{
    const auto failing = []() -> Result<int> { return fail("broken"); };
    auto result = failing();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "broken");
    // Carries an error from a Result<int> into a Result<void>: the value type changes, the cause
    // stays and the context grows.
    const auto wrapped = [&]() -> Result<void> { return fail(failing().error().with_context("write x")); };
    EXPECT_EQ(wrapped().error().text(), "write x");
    EXPECT_EQ(wrapped().error().cause, "broken");
}

} // namespace
} // namespace kavel
