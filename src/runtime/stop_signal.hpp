#pragma once
// A watched boolean with one sender and one receiver, false when made. The receiver can be
// awaited together with pipe reads and timers (as one side of an `||`); setting the signal wakes it.
// Sending to a receiver that is gone does nothing; a receiver whose sender was dropped after
// sending still sees true.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.hpp"

namespace kavel {

namespace detail {

struct StopState {
    std::mutex mutex;
    bool value = false;
    // Completes the receiver's pending wait, if one is pending.
    std::move_only_function<void(boost::system::error_code)> waiter;

    void complete(boost::system::error_code ec)
    {
        std::move_only_function<void(boost::system::error_code)> w;
        {
            std::lock_guard lock(mutex);
            w = std::move(waiter);
        }
        if (w)
            w(ec);
    }
};

} // namespace detail

class StopSender {
public:
    StopSender() = default;
    void set() const
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->value = true;
        }
        m_state->complete({});
    }

private:
    friend std::pair<StopSender, class StopReceiver> make_stop_signal();
    explicit StopSender(std::shared_ptr<detail::StopState> s)
        : m_state(std::move(s))
    {
    }
    std::shared_ptr<detail::StopState> m_state;
};

class StopReceiver {
public:
    StopReceiver() = default;

    bool is_set() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // Completes when the signal is (or already was) set, or with operation_aborted when the
    // awaiting operation is cancelled.
    template <class Token>
    auto async_wait(Token&& token) const
    {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = m_state](auto handler) {
                auto executor = asio::get_associated_executor(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(state->mutex);
                if (state->value) {
                    lock.unlock();
                    asio::post(
                        executor, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code {}); });
                    return;
                }
                state->waiter = [h = std::move(handler), work = asio::make_work_guard(executor)](
                                    boost::system::error_code ec) mutable {
                    auto ex = work.get_executor();
                    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
                };
                lock.unlock();
                if (slot.is_connected())
                    slot.assign([state](asio::cancellation_type) { state->complete(asio::error::operation_aborted); });
            },
            token);
    }

    // Awaits the signal; returns when set or when the awaiting expression is cancelled.
    Task<void> wait() const
    {
        boost::system::error_code ec;
        co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    friend std::pair<StopSender, StopReceiver> make_stop_signal();
    explicit StopReceiver(std::shared_ptr<detail::StopState> s)
        : m_state(std::move(s))
    {
    }
    std::shared_ptr<detail::StopState> m_state;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal()
{
    auto state = std::make_shared<detail::StopState>();
    return { StopSender(state), StopReceiver(state) };
}

} // namespace kavel
