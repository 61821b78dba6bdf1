#pragma once
// frpc-{id}.log of one run of frpc: the cleaned lines of the run, written on the blocking pool in the
// order the tunnel task hands them over, while the task reads on. The log stays bounded: once it
// holds `log_rollover_size` bytes it becomes the previous log (replacing the one before) and a new,
// empty log goes on, so the two hold the run's last lines.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"

namespace kavel {

// Neither log file grows beyond this; whole lines move on to the next file.
inline constexpr size_t log_rollover_size = 4 << 20;

// Writes run on the blocking pool, one at a time and in the order the task handed the text over,
// whichever pipe it came from. A hand-over returns at once while the writer catches up, so the pipes
// are read on while the disk works; only when more than a few MiB wait does it hold the reader back.
// Used only from the task's own strand.
class RunLog {
public:
    // Creates or empties the log and deletes the previous log of an earlier run, on the blocking pool.
    // Without a log the run goes on; that is not reported. Once `stop` is set the log rolls over no
    // more, so a stopping task never makes a file anew after the store deleted the connection's files.
    static Task<RunLog> open(
        const Executor& blocking, std::filesystem::path path, std::filesystem::path previous, StopReceiver stop);

    bool is_open() const { return m_state != nullptr; }

    // Queues whole lines for the writer, taking the text's buffer; `text` is left empty, holding a
    // buffer that the writer is done with when there is one, so that the task reads on into it. A
    // failed write is ignored; the next text is tried again.
    Task<void> write(std::string& text);

    // Returns once everything handed over is written.
    Task<void> flush();

private:
    struct Sink;
    struct State;
    static void write_queued(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

} // namespace kavel
