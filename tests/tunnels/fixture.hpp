#pragma once
// Shared pieces of the tunnel tests: a supervisor on a runtime of its own over a temporary data
// folder, a virtual clock, and a look at descriptors.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "connections/store.hpp"
#include "runtime/runtime.hpp"
#include "test_helpers.hpp"
#include "tunnels/supervisor.hpp"

namespace kavel::test {

using namespace std::chrono_literals;

inline const std::filesystem::path fake_frpc = KAVEL_FAKE_FRPC;

// Descriptors of this process that a tunnel may hold: pipes, process handles, files in `dir`.
inline int tunnel_descriptors(const std::filesystem::path& dir)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec)
            continue;
        if (target.starts_with("pipe:") || target == "anon_inode:[pidfd]" || target.starts_with(dir.string()))
            ++count;
    }
    return count;
}

inline Connection client_connection(std::string id, uint16_t port = 14333)
{
    return Connection { std::move(id), DatabaseKind { port, DbKind::SqlServer }, "Customer", "PC-1", "relay.example",
        UtcTime { 1'700'000'000, 0 } };
}

inline Connection share_connection(std::string id)
{
    return Connection { std::move(id), ShareKind { "link-user" }, "Customer", "PC-1", "relay.example",
        UtcTime { 1'700'000'000, 0 } };
}

// Monotonic time that moves only when a test advances it or a tunnel sleeps. Sleeps are recorded;
// while the gate is closed a sleep holds until the test opens it once, or until it is cancelled.
class VirtualClock {
public:
    explicit VirtualClock(bool gated = false)
        : m_state(std::make_shared<State>())
    {
        m_state->gated = gated;
    }

    TunnelClock clock() const
    {
        auto state = m_state;
        return TunnelClock {
            [state] {
                std::lock_guard lock(state->mutex);
                return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + state->offset;
            },
            [state](Millis duration) { return sleep(state, duration); },
        };
    }

    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->offset += by;
    }
    // Lets one held sleep (the current or the next) end.
    void release()
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->permits;
    }
    std::vector<Millis> waits() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->waits;
    }
    int cancelled() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->cancelled;
    }

private:
    struct State {
        std::mutex mutex;
        std::chrono::nanoseconds offset { 0 };
        std::vector<Millis> waits;
        bool gated = false;
        int permits = 0;
        int cancelled = 0;
    };

    static Task<void> sleep(std::shared_ptr<State> state, Millis duration)
    {
        {
            std::lock_guard lock(state->mutex);
            state->waits.push_back(duration);
            state->offset += duration;
        }
        try {
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->gated)
                        break;
                    if (state->permits > 0) {
                        --state->permits;
                        break;
                    }
                }
                co_await sleep_for(2ms);
            }
            co_await sleep_for(1ms);
        } catch (...) {
            std::lock_guard lock(state->mutex);
            ++state->cancelled;
            throw;
        }
    }

    std::shared_ptr<State> m_state;
};

// A supervisor on its own runtime over a temporary data folder, counting its notifications.
struct Harness {
    TempDir dir;
    std::shared_ptr<ConnectionStore> store = std::make_shared<ConnectionStore>(dir.path());
    std::shared_ptr<std::atomic<int>> notes = std::make_shared<std::atomic<int>>(0);
    Runtime runtime { 4, 2 };
    Supervisor supervisor;

    explicit Harness(Timings timings = short_timings(), TunnelClock clock = {}, std::filesystem::path frpc = fake_frpc,
        TunnelCheck check = {})
        : supervisor(std::move(frpc), store, Notifier([n = notes] { ++*n; }), runtime, timings, std::move(clock),
            std::move(check))
    {
    }
    ~Harness() { runtime.stop(); }

    static Timings short_timings()
    {
        Timings t;
        t.backoff_start = 100ms;
        t.backoff_max = 800ms;
        t.long_run = 60s;
        t.stop_grace = 300ms;
        return t;
    }

    std::filesystem::path file(const std::string& name) const { return dir.path() / name; }
    void script(const std::string& id, const std::string& text) const { write_file(store->config_path(id), text); }
    std::string log(const std::string& id) const { return read_file(store->log_path(id)); }

    bool state_is(const std::string& id, ConnectionState state) const
    {
        auto status = supervisor.status(id);
        return status && status->state == state;
    }
    bool status_is(const std::string& id, ConnectionState state, std::optional<std::string> message) const
    {
        auto status = supervisor.status(id);
        return status && status->state == state && status->message == message;
    }
};

} // namespace kavel::test
