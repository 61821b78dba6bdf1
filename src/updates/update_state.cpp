/*
 * Applies the stages of an update run to the shared status and turns that status into JSON. The
 * three functions are meant to be called in order, with the installing step left out when no newer
 * release is found.
 */
#include "updates/update_state.hpp"

namespace kavel {

json::Value update_state_json(const UpdateState& state)
{
    json::Value out = json::Value::object();
    out["version"] = state.version;
    out["checking"] = state.checking;
    out["installing"] = json::optional_text(state.installing);
    out["message"] = json::optional_text(state.message);
    out["checkedAt"] = state.checked_at ? json::Value(format_rfc3339(*state.checked_at)) : json::Value(nullptr);
    return out;
}

void begin_update_check(SharedUpdateState* state, const Notifier& notify)
{
    if (state)
        state->with([](UpdateState& s) {
            s.checking = true;
            // The previous outcome disappears as soon as a new run begins, while checked_at keeps
            // the time of the last finished one.
            s.message.reset();
        });
    notify();
}

void set_update_installing(SharedUpdateState* state, const Notifier& notify, const std::string& version)
{
    if (state)
        state->with([&](UpdateState& s) { s.installing = version; });
    notify();
}

void finish_update_check(SharedUpdateState* state, const Notifier& notify, const UpdateOutcome& outcome)
{
    if (state) {
        const UtcTime now = utc_now();
        state->with([&](UpdateState& s) {
            s.checking = false;
            // Cleared whatever the outcome, so a failed download or install does not leave a
            // version marked as installing.
            s.installing.reset();
            s.checked_at = now;
            s.message = outcome.text;
        });
    }
    notify();
}

} // namespace kavel
