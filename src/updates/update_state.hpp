#pragma once
// The program's update status as the page's footer shows it, and the lock it sits behind.

#include <optional>
#include <string>
#include <utility>

#include "runtime/guarded.hpp"
#include "support/json.hpp"
#include "support/notifier.hpp"
#include "support/time.hpp"

namespace kavel {

struct UpdateState {
    std::string version; // the running version, set once
    bool checking = false; // a run of check_and_install is under way
    std::optional<std::string> installing; // the version being downloaded and installed
    std::optional<std::string> message; // the outcome of the last finished run
    std::optional<UtcTime> checked_at; // when the last run ended
};

// {"version":…,"checking":…,"installing":…,"message":…,"checkedAt":…}, absent fields as null.
json::Value update_state_json(const UpdateState& state);

// The one UpdateState of the process. Readers get a copy, writers change it in place under its
// lock (with()), which is held for nothing else.
class SharedUpdateState : public Guarded<UpdateState> {
public:
    explicit SharedUpdateState(std::string version)
        : Guarded(UpdateState { .version = std::move(version) })
    {
    }
    UpdateState snapshot() const { return copy(); }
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
