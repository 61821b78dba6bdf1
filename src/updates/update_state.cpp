#include "updates/update_state.hpp"

namespace kavel {

namespace {

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); }

} // namespace

json::Value update_state_json(const UpdateState& state)
{
    json::Value out = json::Value::object();
    out["version"] = state.version;
    out["checking"] = state.checking;
    out["installing"] = optional_text(state.installing);
    out["message"] = optional_text(state.message);
    out["checkedAt"] = state.checked_at ? json::Value(format_rfc3339(*state.checked_at)) : json::Value(nullptr);
    return out;
}

void begin_update_check(SharedUpdateState* state, const Notifier& notify)
{
    if (state)
        state->modify([](UpdateState& s) {
            s.checking = true;
            s.message.reset();
        });
    notify();
}

void set_update_installing(SharedUpdateState* state, const Notifier& notify, const std::string& version)
{
    if (state)
        state->modify([&](UpdateState& s) { s.installing = version; });
    notify();
}

void finish_update_check(SharedUpdateState* state, const Notifier& notify, const UpdateOutcome& outcome)
{
    if (state) {
        const UtcTime now = utc_now();
        state->modify([&](UpdateState& s) {
            s.checking = false;
            s.installing.reset();
            s.checked_at = now;
            s.message = outcome.text;
        });
    }
    notify();
}

} // namespace kavel
