#pragma once
// frpc-{id}.log of one run of frpc: the cleaned lines of the run, written on the blocking pool in the
// order the tunnel task hands them over, while the task reads on.

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace kavel {

// Writes run on the blocking pool, one at a time and in the order the task handed the text over,
// whichever pipe it came from. A hand-over returns at once while the writer catches up, so the pipes
// are read on while the disk works; only when more than a few MiB wait does it hold the reader back.
// Used only from the task's own strand.
class RunLog {
public:
    // Creates or empties the file on the blocking pool. Without a log the run goes on; that is not
    // reported.
    static Task<RunLog> open(const Executor& blocking, const std::filesystem::path& path);

    bool is_open() const { return m_state != nullptr; }

    // Queues the text for the writer. A failed write is ignored; the next text is tried again.
    Task<void> write(std::string text);

    // Returns once everything handed over is written.
    Task<void> flush();

private:
    struct State;
    static Task<void> write_queued(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

} // namespace kavel
