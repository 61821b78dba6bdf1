#include "tunnels/run_log.hpp"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/platform.hpp"

namespace kavel {

namespace {

constexpr size_t queue_limit = 4 << 20;

// The one place that opens frpc-{id}.log: made anew and empty, readable by this user only, never
// through a link that stands at its name.
Result<platform::File> open_log_file(const std::filesystem::path& path)
{
    return platform::File::open(path, platform::File::Mode::Truncate, true);
}

} // namespace

// The open log and what it holds; touched only by the one write running on the blocking pool.
struct RunLog::Sink {
    platform::File file;
    std::filesystem::path path;
    std::filesystem::path previous;
    StopReceiver stop;
    size_t size = 0;

    // The log becomes the previous log and a new one is opened. A log that cannot roll over ends
    // here for this run, so that it never grows past its bound.
    void roll_over()
    {
        (void)file.close();
        if (stop.is_set() || !platform::replace_file(path, previous))
            return;
        if (auto opened = open_log_file(path))
            file = std::move(*opened);
        size = 0;
    }

    // Writes whole lines, rolling over where the next line would not fit.
    void write(std::string_view text)
    {
        while (!text.empty() && file.is_open()) {
            const size_t room = log_rollover_size - size;
            size_t take = text.size();
            if (take > room) {
                const size_t last_end = room ? text.rfind('\n', room - 1) : std::string_view::npos;
                if (last_end != std::string_view::npos) {
                    take = last_end + 1;
                } else if (size > 0) {
                    // Not even one more line fits.
                    roll_over();
                    continue;
                } else {
                    take = room; // a line longer than a whole log, which the line bound rules out
                }
            }
            (void)file.write_all(text.substr(0, take));
            size += take;
            text.remove_prefix(take);
            if (!text.empty())
                roll_over();
        }
    }
};

// What the task hands over and the writer takes, under one lock: the task's strand queues texts
// while the writer, on the blocking pool, writes the ones before them, so neither waits for the
// other. A text's buffer goes back and forth: written, it waits among the spares for the task's
// next read.
struct RunLog::State {
    State(std::shared_ptr<Sink> s, Executor b, Executor st)
        : sink(std::move(s))
        , blocking(std::move(b))
        , strand(std::move(st))
        , written(strand)
    {
    }
    std::shared_ptr<Sink> sink;
    Executor blocking;
    Executor strand;
    std::mutex mutex;
    std::vector<std::string> queued; // guarded by mutex
    size_t queued_bytes = 0; // guarded by mutex
    std::vector<std::string> spares; // guarded by mutex: written buffers, emptied
    bool writing = false; // guarded by mutex: a writer runs on the blocking pool
    bool awaited = false; // guarded by mutex: someone waits for the writer to catch up
    asio::steady_timer written; // on the strand: cancelled when the writer has caught up and is awaited

    bool is_writing()
    {
        std::lock_guard lock(mutex);
        awaited = awaited || writing;
        return writing;
    }
};

Task<RunLog> RunLog::open(
    const Executor& blocking, std::filesystem::path path, std::filesystem::path previous, StopReceiver stop)
{
    auto create = [&]() -> std::shared_ptr<Sink> {
        // The previous log belongs to an earlier run: the two files hold this run's lines only.
        (void)platform::remove_file_if_exists(previous);
        auto file = open_log_file(path);
        if (!file)
            return nullptr;
        return std::make_shared<Sink>(Sink { std::move(*file), std::move(path), std::move(previous), std::move(stop) });
    };
    auto sink = co_await run_blocking(blocking, std::move(create));
    RunLog log;
    if (sink) {
        const auto strand = co_await asio::this_coro::executor;
        log.m_state = std::make_shared<State>(std::move(sink), blocking, strand);
    }
    co_return log;
}

Task<void> RunLog::write(std::string& text)
{
    if (!m_state || text.empty())
        co_return;
    State& state = *m_state;
    bool start = false;
    size_t waiting = 0;
    {
        std::lock_guard lock(state.mutex);
        state.queued_bytes += text.size();
        waiting = state.queued_bytes;
        state.queued.push_back(std::move(text));
        text = {};
        if (!state.spares.empty()) {
            text = std::move(state.spares.back());
            state.spares.pop_back();
        }
        start = !std::exchange(state.writing, true);
    }
    if (start) {
        state.written.expires_at(asio::steady_timer::time_point::max());
        asio::post(state.blocking, [state = m_state] { write_queued(state); });
    }
    if (waiting > queue_limit)
        co_await flush();
}

Task<void> RunLog::flush()
{
    // Several may wait at once (both pipes' readers); none of them resets the timer.
    while (m_state && m_state->is_writing())
        co_await m_state->written.async_wait(asio::as_tuple(asio::use_awaitable));
}

void RunLog::write_queued(const std::shared_ptr<State>& state)
{
    // A few buffers of a read's size are kept for the reader; a larger one (a burst that queued up)
    // is given back to the system.
    constexpr size_t spare_count = 4, spare_capacity = 1 << 20;
    std::vector<std::string> batch;
    bool awaited = false;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            for (std::string& text : batch)
                if (state->spares.size() < spare_count && text.capacity() <= spare_capacity) {
                    text.clear();
                    state->spares.push_back(std::move(text));
                }
            batch.clear();
            if (state->queued.empty()) {
                state->writing = false;
                awaited = std::exchange(state->awaited, false);
                break;
            }
            std::swap(batch, state->queued);
            state->queued_bytes = 0;
        }
        for (const std::string& text : batch)
            state->sink->write(text);
    }
    if (awaited)
        asio::post(state->strand, [state] { state->written.cancel(); });
}

} // namespace kavel
