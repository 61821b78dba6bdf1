#include "tunnels/run_log.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/platform.hpp"

namespace kavel {

namespace {

constexpr size_t queue_limit = 4 << 20;

} // namespace

struct RunLog::State {
    State(std::shared_ptr<platform::File> f, Executor b, Executor s)
        : file(std::move(f))
        , blocking(std::move(b))
        , strand(std::move(s))
        , written(strand)
    {
    }
    std::shared_ptr<platform::File> file;
    Executor blocking;
    Executor strand;
    std::string queued;
    std::string spare; // the last written batch's buffer, reused for the next text
    bool writing = false;
    asio::steady_timer written; // cancelled when the writer has caught up
};

Task<RunLog> RunLog::open(const Executor& blocking, const std::filesystem::path& path)
{
    auto create = [path] { return platform::File::open(path, platform::File::Mode::Truncate); };
    auto file = co_await run_blocking(blocking, std::move(create));
    RunLog log;
    if (file) {
        const auto strand = co_await asio::this_coro::executor;
        log.m_state = std::make_shared<State>(std::make_shared<platform::File>(std::move(*file)), blocking, strand);
    }
    co_return log;
}

Task<void> RunLog::write(std::string text)
{
    if (!m_state || text.empty())
        co_return;
    State& state = *m_state;
    // Nothing queued and too small a buffer for the text: take the text's own buffer instead.
    if (state.queued.empty() && state.queued.capacity() < text.size())
        std::swap(state.queued, text);
    else
        state.queued.append(text);
    if (!state.writing) {
        state.writing = true;
        state.written.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(state.strand, write_queued(m_state), asio::detached);
    }
    if (state.queued.size() > queue_limit)
        co_await flush();
}

Task<void> RunLog::flush()
{
    // Several may wait at once (both pipes' readers); none of them resets the timer.
    while (m_state && m_state->writing)
        co_await m_state->written.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> RunLog::write_queued(std::shared_ptr<State> state)
{
    while (!state->queued.empty()) {
        std::string batch = std::exchange(state->queued, std::move(state->spare));
        state->queued.clear();
        auto write = [file = state->file, batch = std::move(batch)]() mutable {
            (void)file->write_all(batch);
            return std::move(batch);
        };
        state->spare = co_await run_blocking(state->blocking, std::move(write));
    }
    state->writing = false;
    state->written.cancel();
}

} // namespace kavel
