#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavel {

namespace {

unsigned default_threads(unsigned wanted, unsigned floor)
{
    if (wanted)
        return wanted;
    return std::max(floor, std::thread::hardware_concurrency());
}

} // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : m_workers(default_threads(workers, 2))
    , m_blocking(blocking ? blocking : 16)
{
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    m_workers.stop();
    m_blocking.stop();
    m_workers.join();
    m_blocking.join();
}

struct AbortHandle::State {
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished { false };
};

AbortHandle AbortHandle::make(Executor strand)
{
    auto state = std::make_shared<State>();
    state->strand = std::move(strand);
    return AbortHandle(std::move(state));
}

asio::cancellation_slot AbortHandle::slot() const { return m_state->signal.slot(); }

void AbortHandle::mark_finished() const { m_state->finished = true; }

bool AbortHandle::finished() const { return !m_state || m_state->finished; }

void AbortHandle::abort() const
{
    if (!m_state)
        return;
    // The signal is not thread-safe: emit it on the task's own strand.
    asio::post(m_state->strand, [state = m_state] {
        if (!state->finished)
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

Task<void> AbortHandle::settled() const
{
    if (!m_state)
        co_return;
    // The task's steps run on its strand, and handlers there run in the order they were posted: once
    // this one has run, so has the abort posted before it, and no step of the task is in progress.
    co_await asio::post(m_state->strand, asio::use_awaitable);
}

Task<void> sleep_for(Millis duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace kavel
