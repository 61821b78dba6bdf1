#pragma once
// The async runtime: one pool of workers for tasks and command bodies, one pool for blocking work.
// Tasks are C++20 coroutines on Boost.Asio; a task spawned with an abort handle is cancelled at its
// next wait, never in the middle of a step.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/timings.hpp"
#include "support/error.hpp"

namespace kavel {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return m_workers.get_executor(); }
    Executor blocking_executor() { return m_blocking.get_executor(); }

    // Ends both pools after the running handlers return; pending work is dropped.
    void stop();

private:
    asio::thread_pool m_workers;
    asio::thread_pool m_blocking;
};

// Cancels the task it was made for at the task's next wait. Copies share the task.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;
    bool finished() const;
    // Resumes once the task is at a wait or done. The step it was taking when abort() was called has
    // then ended, and after abort() it takes no further step.
    Task<void> settled() const;

private:
    struct State;
    explicit AbortHandle(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State> m_state;

    template <class Awaitable>
    friend AbortHandle spawn_abortable(Executor, Awaitable&&);
    static AbortHandle make(Executor strand);
    asio::cancellation_slot slot() const;
    void mark_finished() const;
};

// Runs the task detached on `executor` (a strand of it, so that the abort is delivered in order).
template <class Awaitable>
AbortHandle spawn_abortable(Executor executor, Awaitable&& task)
{
    auto strand = asio::make_strand(executor);
    AbortHandle handle = AbortHandle::make(strand);
    asio::co_spawn(strand, std::forward<Awaitable>(task),
        asio::bind_cancellation_slot(handle.slot(), [handle](std::exception_ptr) { handle.mark_finished(); }));
    return handle;
}

// Runs the task detached; nothing can cancel it.
template <class Awaitable>
void spawn_detached(Executor executor, Awaitable&& task)
{
    asio::co_spawn(executor, std::forward<Awaitable>(task), asio::detached);
}

namespace detail {
// The step's result once it is in; when the task was aborted meanwhile, the result is dropped and
// the task ends here, as it would in a timer.
template <class R>
Task<R> unless_aborted(Task<R> step)
{
    auto state = co_await asio::this_coro::cancellation_state;
    if constexpr (std::is_void_v<R>) {
        co_await std::move(step);
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    } else {
        R result = co_await std::move(step);
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_return result;
    }
}
} // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result. The
// step itself runs to its end even when the task is aborted meanwhile; the task then ends at this
// wait (operation_aborted), so nothing after an aborted step runs.
// Not a coroutine itself: GCC 12 destroys a coroutine's by-value function-object parameter twice.
// For the same compiler fault, callers name a lambda with captures (or any aggregate temporary
// holding strings) before the co_await instead of writing it inside the co_await expression.
template <class F>
auto run_blocking(Executor blocking, F fn) -> Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    // The abort is not passed on into the spawned coroutine: Asio would throw out of that
    // coroutine once the step is done, which ends the program.
    return detail::unless_aborted<R>(asio::co_spawn(
        blocking, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)));
}

namespace detail {
template <class R>
struct AsResult {
    using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};
} // namespace detail

// A blocking step whose failure the caller answers rather than ends the task with: its result as a
// Result, and an exception thrown inside it (a library's own, a failed allocation) as its Error,
// caught on the blocking pool's thread. The task's own abort still ends the task at the co_await.
template <class F>
auto answering_failures(F fn)
{
    using R = std::invoke_result_t<F&>;
    using Out = typename detail::AsResult<R>::type;
    return [fn = std::move(fn)]() mutable -> Out {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                return {};
            } else {
                return fn();
            }
        } catch (const std::exception& error) {
            return std::unexpected(Error { error.what(), {} });
        }
    };
}

// Waits for `duration`; an abort of the task ends the wait (as a cancelled operation).
Task<void> sleep_for(Millis duration);

} // namespace kavel
