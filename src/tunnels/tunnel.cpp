#include "tunnels/tunnel.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"
#include "tunnels/classify.hpp"
#include "tunnels/run_log.hpp"

namespace kavel {

using namespace asio::experimental::awaitable_operators;

std::string frpc_missing_message(std::string_view path)
{
    return fmt::format("frpc is missing from this installation ({}). Reinstall Tovrin Kavel Connect.", path);
}

std::string frpc_start_failed_message(std::string_view error) { return fmt::format("Could not start frpc: {}", error); }

std::string tunnel_stopped_message(std::string_view exit_text)
{
    return fmt::format("The tunnel stopped ({}); restarting.", exit_text);
}

std::string exit_code_text(uint32_t code)
{
    if (code & 0x8000'0000u)
        return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_status_text(int status)
{
#ifdef _WIN32
    return exit_code_text(static_cast<uint32_t>(status));
#else
    if (WIFEXITED(status))
        return exit_code_text(static_cast<uint32_t>(WEXITSTATUS(status)));
    if (WIFSIGNALED(status))
        return fmt::format("killed by signal {}", WTERMSIG(status));
    return exit_code_text(static_cast<uint32_t>(status));
#endif
}

Millis next_backoff(Millis current, std::chrono::nanoseconds run, const Timings& timings)
{
    if (run > timings.long_run)
        return timings.backoff_start;
    return std::min(current * 2, timings.backoff_max);
}

namespace {

constexpr size_t read_size = 256 * 1024;

// Tries a client tunnel through its port after frpc said that its far side refused a connection, and
// again after each failed try, until it works; then the connection is connected again. Runs beside
// one run of frpc on the run's strand and ends with the run. A try starts only while the status is
// still the refusal's, so that whatever frpc said since (a restart, another failure) stands.
class RefusedTunnel {
public:
    RefusedTunnel(const Executor& strand)
        : m_state(std::make_shared<State>(strand))
    {
    }

    void start(const Supervisor& supervisor, const Connection& connection)
    {
        if (supervisor.tunnel_check() && std::holds_alternative<DatabaseKind>(connection.kind))
            asio::co_spawn(m_state->wake.get_executor(), retry(m_state, supervisor, connection), asio::detached);
    }
    // frpc said it again.
    void refused()
    {
        m_state->wanted = true;
        m_state->wake.cancel();
    }
    void end()
    {
        m_state->ended = true;
        m_state->wake.cancel();
        m_state->pause.cancel();
    }

private:
    struct State {
        explicit State(const Executor& strand)
            : wake(strand)
            , pause(strand)
        {
        }
        asio::steady_timer wake;
        asio::steady_timer pause;
        bool wanted = false;
        bool ended = false;
    };

    static bool still_refused(const Supervisor& supervisor, const Connection& connection)
    {
        const auto status = supervisor.status(connection.id);
        return status && status->state == ConnectionState::Error && status->message == server_gone_message;
    }

    static Task<void> retry(std::shared_ptr<State> state, Supervisor supervisor, Connection connection)
    {
        for (;;) {
            while (!state->wanted && !state->ended) {
                state->wake.expires_at(asio::steady_timer::time_point::max());
                co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (state->ended)
                co_return;
            state->wanted = false;
            state->pause.expires_after(supervisor.timings().tunnel_retry);
            co_await state->pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (state->ended)
                co_return;
            if (!still_refused(supervisor, connection))
                continue;
            const bool works = co_await supervisor.tunnel_check()(connection);
            if (state->ended)
                co_return;
            if (!works)
                state->wanted = true;
            else if (still_refused(supervisor, connection))
                supervisor.set_status(connection.id, ConnectionState::Connected, std::nullopt);
        }
    }

    std::shared_ptr<State> m_state;
};

// The bytes of the line up to the bound, ending before a character that the bound would cut.
std::string_view head_of(std::string_view line)
{
    size_t end = frpc_line_limit;
    for (int back = 0; back < 3 && end > 0 && (static_cast<uint8_t>(line[end]) & 0xC0) == 0x80; ++back)
        --end;
    if ((static_cast<uint8_t>(line[end]) & 0xC0) == 0x80)
        end = frpc_line_limit; // no character starts nearby: not UTF-8 anyway
    return line.substr(0, end);
}

// Cuts a stream into lines. A line ends at a line feed (a carriage return before it is dropped); a
// last line without one is still a line. A line longer than the bound is handed over as its head, as
// soon as the bound is passed, and the rest of it, up to its line feed, is passed over.
class LineCutter {
public:
    // Calls take(line, cut) for every line completed by `data`, in order; runs of whole lines that
    // are not beyond the bound go to take_block(lines) instead, each line with its line feed, raw.
    template <class Take, class TakeBlock>
    void feed(std::string_view data, Take&& take, TakeBlock&& take_block)
    {
        // The end of a line that an earlier read began.
        if (m_passing_over || !m_partial.empty()) {
            const auto* line_end = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
            const size_t length = line_end ? static_cast<size_t>(line_end - data.data()) : data.size();
            feed_piece(data.substr(0, length), line_end != nullptr, take);
            data.remove_prefix(line_end ? length + 1 : length);
        }
        // Whole lines, in blocks of at most the bound and a line feed, so that no line in a block is
        // beyond it.
        if (const size_t last = data.rfind('\n'); last != std::string_view::npos) {
            std::string_view whole = data.substr(0, last + 1);
            data.remove_prefix(whole.size());
            while (!whole.empty()) {
                size_t length = whole.size();
                if (length > frpc_line_limit + 1) {
                    const size_t block_end = whole.rfind('\n', frpc_line_limit);
                    if (block_end == std::string_view::npos) {
                        // A line beyond the bound (or at it with a carriage return) comes first.
                        const size_t line = static_cast<size_t>(
                            static_cast<const char*>(std::memchr(whole.data(), '\n', whole.size())) - whole.data());
                        feed_piece(whole.substr(0, line), true, take);
                        whole.remove_prefix(line + 1);
                        continue;
                    }
                    length = block_end + 1;
                }
                take_block(whole.substr(0, length));
                whole.remove_prefix(length);
            }
        }
        if (!data.empty())
            feed_piece(data, false, take);
    }

    // Each line of a block from feed, as take(line, cut) would have been given it.
    template <class Take>
    static void each_line(std::string_view lines, Take&& take)
    {
        while (!lines.empty()) {
            const size_t length = static_cast<size_t>(
                static_cast<const char*>(std::memchr(lines.data(), '\n', lines.size())) - lines.data());
            take_whole(lines.substr(0, length), take);
            lines.remove_prefix(length + 1);
        }
    }

    // The end of the stream: a last line without a line feed.
    template <class Take>
    void finish(Take&& take)
    {
        if (!m_partial.empty())
            take(m_partial.size() > frpc_line_limit ? head_of(m_partial) : std::string_view(m_partial),
                m_partial.size() > frpc_line_limit);
        m_partial.clear();
        m_passing_over = false;
    }

private:
    // A line that ended, without its line feed.
    template <class Take>
    static void take_whole(std::string_view line, Take&& take)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > frpc_line_limit)
            take(head_of(line), true);
        else
            take(line, false);
    }

    // A piece of one line: all of the line's rest when `ended`, else its part so far.
    template <class Take>
    void feed_piece(std::string_view piece, bool ended, Take&& take)
    {
        if (m_passing_over) {
            m_passing_over = !ended;
            return;
        }
        if (!ended) {
            m_partial.append(piece);
            // Beyond the bound by more than a carriage return that may stand before the line feed.
            if (m_partial.size() > frpc_line_limit + 1) {
                take(head_of(m_partial), true);
                m_partial.clear();
                m_passing_over = true;
            }
            return;
        }
        if (m_partial.empty()) {
            take_whole(piece, take);
            return;
        }
        m_partial.append(piece);
        take_whole(m_partial, take);
        m_partial.clear();
    }

    std::string m_partial; // the start of a line whose end has not come yet
    bool m_passing_over = false; // in the rest of a line that was cut
};

// Reads one pipe to its end and hands over each line as it comes. Everything read in one go is
// handled, and its log text written, before the next read.
Task<void> drain(asio::readable_pipe& pipe, const Supervisor& supervisor, const Connection& connection, RunLog& log,
    RefusedTunnel& refused)
{
    auto buffer = std::make_unique_for_overwrite<char[]>(read_size);
    LineCutter lines;
    std::string log_text;
    std::vector<Verdict> verdicts;
    auto take = [&](std::string_view line, bool cut) {
        if (handle_frpc_line(supervisor, connection, line, log_text, cut))
            refused.refused();
    };
    auto take_block = [&](std::string_view block) {
        if (!is_ascii(block) || std::memchr(block.data(), '\r', block.size())) {
            LineCutter::each_line(block, take);
            return;
        }
        const size_t start = log_text.size();
        append_without_ansi(log_text, block);
        verdicts.clear();
        classify_lines(connection.kind, std::string_view(log_text).substr(start), verdicts);
        // Lines handled in one go: a verdict that repeats the one before it changes nothing.
        for (size_t i = 0; i < verdicts.size(); ++i) {
            const Verdict& verdict = verdicts[i];
            if (i > 0 && verdict == verdicts[i - 1])
                continue;
            supervisor.set_status(connection.id, verdict.state, verdict.message);
            if (verdict.try_until_it_works)
                refused.refused();
        }
    };
    for (;;) {
        auto [ec, n]
            = co_await pipe.async_read_some(asio::buffer(buffer.get(), read_size), asio::as_tuple(asio::use_awaitable));
        log_text.reserve(n + 64);
        lines.feed(std::string_view(buffer.get(), n), take, take_block);
        if (ec)
            lines.finish(take);
        if (log.is_open())
            co_await log.write(log_text);
        else
            log_text.clear();
        // The end of the stream, or a failure of the pipe: either way this stream has ended, once
        // what it said is in the log.
        if (ec) {
            co_await log.flush();
            co_return;
        }
    }
}

struct RunEnd {
    bool reaped = false;
    int status = 0; // the native exit status, once reaped
};

// Drains both streams and then waits for frpc to end.
Task<void> drain_then_wait(platform::PipedChild& child, const Supervisor& supervisor, const Connection& connection,
    RunLog& log, RefusedTunnel& refused, RunEnd& end)
{
    co_await (drain(child.out, supervisor, connection, log, refused)
        && drain(child.err, supervisor, connection, log, refused));
    auto [ec, code] = co_await child.process.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)code;
    end.reaped = !ec;
    end.status = ec ? 0 : child.process.native_exit_code();
}

} // namespace

bool handle_frpc_line(
    const Supervisor& supervisor, const Connection& connection, std::string_view line, std::string& log_text, bool cut)
{
    std::string repaired;
    if (!is_ascii(line) && !is_valid_utf8(line)) {
        repaired = lossy_utf8(line);
        line = repaired;
    }
    // Cleaned straight into the log text, and classified there.
    const size_t start = log_text.size();
    append_without_ansi(log_text, line);
    auto verdict = classify_line(connection.kind, std::string_view(log_text).substr(start));
    if (cut)
        log_text.append(cut_line_mark);
    log_text.push_back('\n');
    if (!verdict)
        return false;
    supervisor.set_status(connection.id, verdict->state, std::move(verdict->message));
    return verdict->try_until_it_works;
}

Task<FrpcOutcome> run_frpc_once(const Supervisor& supervisor, const Connection& connection, const StopReceiver& stop)
{
    const std::filesystem::path& exe = supervisor.frpc_exe();
    std::error_code attributes_error;
    const auto attributes = std::filesystem::status(exe, attributes_error);
    if (attributes_error || attributes.type() == std::filesystem::file_type::not_found)
        co_return FrpcFailed { frpc_missing_message(exe.string()) };

    const auto executor = co_await asio::this_coro::executor;
    const std::vector<std::string> args { "-c", supervisor.store()->config_path(connection.id).string() };
    auto started = platform::start_piped_child(executor, exe, args);
    if (!started)
        co_return FrpcFailed { frpc_start_failed_message(started.error().text()) };
    platform::PipedChild& child = *started;

    const auto& store = *supervisor.store();
    RunLog log = co_await RunLog::open(
        supervisor.blocking_executor(), store.log_path(connection.id), store.previous_log_path(connection.id), stop);
    supervisor.set_status(connection.id, ConnectionState::Connecting, std::nullopt);

    RunEnd end;
    RefusedTunnel refused(executor);
    refused.start(supervisor, connection);
    auto ended = co_await (stop.wait() || drain_then_wait(child, supervisor, connection, log, refused, end));
    refused.end();
    if (ended.index() == 0) {
        // Stopped. A child that was already reaped is not signalled: its process id may be reused.
        if (!end.reaped) {
            boost::system::error_code ignored;
            child.process.terminate(ignored);
            co_await child.process.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        child.process.detach();
        co_await log.flush();
        co_return FrpcStopped {};
    }
    child.process.detach();

    const std::string text = end.reaped ? exit_status_text(end.status) : std::string();
    if (auto status = supervisor.status(connection.id); status && status->state == ConnectionState::Connected)
        supervisor.set_status(connection.id, ConnectionState::Connecting, tunnel_stopped_message(text));
    co_return FrpcExited {};
}

Task<void> run_tunnel(Supervisor supervisor, Connection connection, StopReceiver stop)
{
    const Timings& timings = supervisor.timings();
    Millis wait = timings.backoff_start;
    for (;;) {
        if (stop.is_set())
            co_return;
        const auto attempt = supervisor.now();
        FrpcOutcome outcome = co_await run_frpc_once(supervisor, connection, stop);
        if (std::holds_alternative<FrpcStopped>(outcome))
            co_return;
        if (auto* failed = std::get_if<FrpcFailed>(&outcome))
            supervisor.set_status(connection.id, ConnectionState::Error, std::move(failed->text));
        wait = next_backoff(wait, supervisor.now() - attempt, timings);
        auto woke = co_await (stop.wait() || supervisor.sleep(wait));
        if (woke.index() == 0)
            co_return;
    }
}

} // namespace kavel
