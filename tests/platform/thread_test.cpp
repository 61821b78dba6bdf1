// A thread with a chosen stack: it runs the body on another thread, waits for it, and gives it
// the stack it asked for.

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "platform/thread.hpp"

namespace kavel::platform {
namespace {

TEST(RunOnThread, RunsTheBodyOnAThreadWithTheStackAskedForAndWaits)
{
    for (size_t stack : { size_t { 8 } << 20, size_t { 1 } << 20, size_t { 32 } << 20 }) {
        SCOPED_TRACE(stack);
        std::thread::id ran_on;
        size_t got = 0;
        auto done = run_on_thread(stack, [&] {
            ran_on = std::this_thread::get_id();
            pthread_attr_t attributes;
            ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
            ASSERT_EQ(::pthread_attr_getstacksize(&attributes, &got), 0);
            ::pthread_attr_destroy(&attributes);
            // Uses most of the stack: a smaller one would crash here.
            volatile char block[(1 << 20) - 64 * 1024];
            block[0] = 1;
            block[sizeof block - 1] = 1;
        });
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_NE(ran_on, std::this_thread::get_id());
        EXPECT_GE(got, stack);
    }
}

TEST(RunOnThread, AStackTheSystemRefusesFailsWithoutRunningTheBody)
{
    bool ran = false;
    auto done = run_on_thread(1, [&] { ran = true; });
    ASSERT_FALSE(done);
    EXPECT_FALSE(ran);
    EXPECT_NE(done.error().text().find("(os error"), std::string::npos) << done.error().text();
}

} // namespace
} // namespace kavel::platform
