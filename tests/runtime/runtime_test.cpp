/*
 * Exercises coroutine tasks on Runtime's two pools: cancelling them, moving blocking work off the
 * worker threads, and waking them with a stop signal. The tests start lambda coroutines that
 * capture locals by reference and report through promises or atomics. The test thread therefore
 * waits on a future or polls finished() before it checks results, and before those locals go out
 * of scope. Time limits are chosen so that a wait that was not cut short shows up as a failure.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"
#include "test_helpers.hpp"

using namespace kavel;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

using kavel::test::eventually;

TEST(Runtime, AbortCancelsAtTheNextWaitNotInTheMiddleOfAStep)
{
    Runtime rt(2, 2);
    std::atomic<int> steps = 0;
    std::atomic<bool> in_step = false, reached_after = false;
    std::promise<void> started;
    auto handle = spawn_abortable(rt.executor(), [&]() -> Task<void> {
        // Abort is sent only after this, so it lands inside the 50 ms step. Sent earlier, it could
        // end the task before the first step and leave steps at 0.
        started.set_value();
        for (;;) {
            in_step = true;
            std::this_thread::sleep_for(50ms); // a step that does not wait
            ++steps;
            in_step = false;
            co_await sleep_for(10s);
            reached_after = true;
        }
    });
    started.get_future().wait();
    handle.abort();
    // The 5 s limit is shorter than the 10 s sleep, so finishing in time shows that the abort cut
    // the sleep short.
    ASSERT_TRUE(eventually([&] { return handle.finished(); }, 5s));
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(in_step);
    EXPECT_FALSE(reached_after);
}

TEST(Runtime, AbortOfAFinishedTaskDoesNothing)
{
    Runtime rt(1, 1);
    auto handle = spawn_abortable(rt.executor(), []() -> Task<void> { co_return; });
    ASSERT_TRUE(eventually([&] { return handle.finished(); }, 5s));
    handle.abort();
    // A handle that was never given a task counts as finished, and aborting it must be harmless.
    AbortHandle empty;
    empty.abort();
    EXPECT_TRUE(empty.finished());
}

TEST(Runtime, BlockingWorkRunsOnTheBlockingPoolAndResumesTheCaller)
{
    Runtime rt(1, 1);
    std::promise<std::pair<std::thread::id, int>> result;
    std::thread::id caller;
    spawn_detached(rt.executor(), [&]() -> Task<void> {
        caller = std::this_thread::get_id();
        int value = co_await run_blocking(rt.blocking_executor(), [] { return 41 + 1; });
        result.set_value({ std::this_thread::get_id(), value });
    });
    auto [resumed_on, value] = result.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(resumed_on, caller); // one worker thread: the caller resumed on its own pool
}

TEST(Runtime, BlockingWorkKeepsTheValuesItCaptured)
{
    // A function object owning heap memory, handed over by name: GCC 12 once freed it twice.
    Runtime rt(2, 2);
    std::promise<size_t> result;
    spawn_detached(rt.executor(), [&]() -> Task<void> {
        size_t total = 0;
        for (int i = 0; i < 50; ++i) {
            // Each call returns 100 + 3 * 40 = 220, so 50 rounds add up to 11000. A capture
            // damaged on its way to the pool would change the sum or crash.
            auto work = [text = std::string(100, 'x'), more = std::vector<std::string>(3, std::string(40, 'y'))] {
                return text.size() + more.size() * more[0].size();
            };
            total += co_await run_blocking(rt.blocking_executor(), std::move(work));
        }
        result.set_value(total);
    });
    EXPECT_EQ(result.get_future().get(), 50u * 220u);
}

TEST(StopSignal, WakesAWaiterAndIsSeenAfterTheSenderIsGone)
{
    Runtime rt(2, 1);
    auto [sender, receiver] = make_stop_signal();
    std::promise<bool> woke;
    // The closure gets its own receiver, while the outer one stays with the test for the is_set()
    // check at the end.
    spawn_detached(rt.executor(), [&, receiver = receiver]() -> Task<void> {
        // index() tells which operand finished first: 0 is the signal, 1 is the sleep.
        auto which = co_await (receiver.wait() || sleep_for(10s));
        woke.set_value(which.index() == 0);
    });
    std::this_thread::sleep_for(50ms);
    sender.set();
    // Overwriting the sender drops the one that set the signal; the receiver must still report it.
    sender = StopSender {};
    EXPECT_TRUE(woke.get_future().get());
    EXPECT_TRUE(receiver.is_set());
}

TEST(StopSignal, AlreadySetCompletesAtOnceAndLosingTheRaceLeavesNoWaiter)
{
    Runtime rt(2, 1);
    {
        auto [sender, receiver] = make_stop_signal();
        sender.set();
        std::promise<void> done;
        spawn_detached(rt.executor(), [&, receiver = receiver]() -> Task<void> {
            co_await receiver.wait();
            done.set_value();
        });
        EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
    {
        auto [sender, receiver] = make_stop_signal();
        std::promise<int> which;
        spawn_detached(rt.executor(), [&, receiver = receiver]() -> Task<void> {
            // Nobody sets the signal here, so the 20 ms sleep wins with index 1 and the wait on
            // the receiver is cancelled.
            auto r = co_await (receiver.wait() || sleep_for(20ms));
            which.set_value(static_cast<int>(r.index()));
        });
        EXPECT_EQ(which.get_future().get(), 1);
        sender.set(); // the cancelled wait left nothing behind to call
        EXPECT_TRUE(receiver.is_set());
    }
}

TEST(Runtime, AbortDuringBlockingWorkEndsTheTaskOnceTheStepIsDone)
{
    Runtime rt(2, 2);
    std::promise<void> in_step;
    std::atomic<bool> step_done = false, after_step = false, reached_wait_end = false;
    auto handle = spawn_abortable(rt.executor(), [&]() -> Task<void> {
        auto step = [&] {
            in_step.set_value();
            std::this_thread::sleep_for(100ms);
            step_done = true;
            return 1;
        };
        // The abort arrives while this call is waiting for the 100 ms step. The step's locals are
        // captured by reference, so the task must not end before the step has returned.
        co_await run_blocking(rt.blocking_executor(), std::move(step));
        after_step = true;
        co_await sleep_for(10s);
        reached_wait_end = true;
    });
    in_step.get_future().wait();
    handle.abort();
    ASSERT_TRUE(eventually([&] { return handle.finished(); }, 5s));
    // The step ran to its end; its result was dropped and nothing after it ran.
    EXPECT_TRUE(step_done);
    EXPECT_FALSE(after_step);
    EXPECT_FALSE(reached_wait_end);
}
