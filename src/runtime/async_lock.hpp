#pragma once
// A lock for coroutines: a task that waits for it is suspended, not its thread, so a holder may keep
// it across waits (relay calls, blocking jobs). Waiters get it in the order they asked. Copies share
// the one lock. Waiting cannot be cancelled; the holder releases it when its Guard goes.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace kavel {

class AsyncLock {
    struct State {
        std::mutex mutex;
        bool held = false;
        std::deque<std::move_only_function<void()>> waiters;

        void release()
        {
            std::move_only_function<void()> next;
            {
                std::lock_guard lock(mutex);
                if (waiters.empty()) {
                    held = false;
                    return;
                }
                // The lock passes straight to the next waiter; it stays held.
                next = std::move(waiters.front());
                waiters.pop_front();
            }
            next();
        }
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : m_state(std::exchange(other.m_state, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                reset();
                m_state = std::exchange(other.m_state, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { reset(); }

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        void reset()
        {
            if (auto state = std::exchange(m_state, nullptr))
                state->release();
        }
        std::shared_ptr<State> m_state;
    };

    AsyncLock()
        : m_state(std::make_shared<State>())
    {
    }

    // Resumes the caller, on its own executor, once it holds the lock.
    Task<Guard> lock() const
    {
        auto state = m_state;
        auto initiation = [state](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::unique_lock lock(state->mutex);
            if (!state->held) {
                state->held = true;
                lock.unlock();
                asio::post(executor, std::move(handler));
                return;
            }
            state->waiters.push_back([h = std::move(handler), work = asio::make_work_guard(executor)]() mutable {
                auto ex = work.get_executor();
                asio::post(ex, std::move(h));
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
        co_return Guard(state);
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace kavel
