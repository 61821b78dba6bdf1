#pragma once
// The program's update status as the page's footer shows it, and the lock it sits behind.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/json.hpp"
#include "support/notifier.hpp"
#include "support/time.hpp"

namespace kavel {

struct UpdateState {
    std::string version;                // the running version, set once
    bool checking = false;              // a run of check_and_install is under way
    std::optional<std::string> installing; // the version being downloaded and installed
    std::optional<std::string> message; // the outcome of the last finished run
    std::optional<UtcTime> checked_at;  // when the last run ended
};

// {"version":…,"checking":…,"installing":…,"message":…,"checkedAt":…}, absent fields as null.
json::Value update_state_json(const UpdateState& state);

// The one UpdateState of the process. Readers get a copy, writers change it in place; the lock is
// held for nothing else. A change that throws ends the program rather than leave the state half
// written.
class SharedUpdateState {
public:
    explicit SharedUpdateState(std::string version) { m_state.version = std::move(version); }

    UpdateState snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    template <class Change>
    void modify(Change&& change) noexcept
    {
        std::lock_guard lock(m_mutex);
        std::forward<Change>(change)(m_state);
    }

private:
    mutable std::mutex m_mutex;
    UpdateState m_state;
};

// A run's outcome: "Up to date." or one of the failure texts.
struct UpdateOutcome {
    bool success = false;
    std::string text;
};

// The three changes a run makes. Each emits "connections-changed" through `notify` after the lock
// is released; with no state (none registered) only the event is emitted.
void begin_update_check(SharedUpdateState* state, const Notifier& notify);
void set_update_installing(SharedUpdateState* state, const Notifier& notify, const std::string& version);
void finish_update_check(SharedUpdateState* state, const Notifier& notify, const UpdateOutcome& outcome);

} // namespace kavel
