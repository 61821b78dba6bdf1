#pragma once
// The update routine: one run of check_and_install (check, download, stop every tunnel, install,
// or start them again when the install fails), the page's check_updates, and the background loop.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/timings.hpp"
#include "support/error.hpp"
#include "support/notifier.hpp"
#include "updates/update_facility.hpp"
#include "updates/update_state.hpp"

namespace kavel {

// What a run needs of Core: stop every tunnel and share link task, and start them all again.
struct CoreHooks {
    std::function<Task<void>()> stop_all;
    std::function<Result<void>()> start_all;
};

// Everything a run takes from the rest of the program.
struct UpdateDeps {
    std::shared_ptr<SharedUpdateState> state; // null when none is registered
    Notifier notify; // emits "connections-changed"
    std::shared_ptr<UpdateFacility> facility; // null when none is registered
    std::function<std::optional<CoreHooks>()> find_core; // looked up when the tunnels must stop
    Executor blocking; // where the facility's calls run
};

inline constexpr std::string_view up_to_date_text = "Up to date.";
std::string updates_not_available_text(std::string_view error);
std::string could_not_check_text(std::string_view error);
std::string could_not_download_text(std::string_view version, std::string_view error);
std::string could_not_install_text(std::string_view version, std::string_view error);

// One run; on a successful install it does not come back (the process ends).
Task<UpdateOutcome> check_and_install(UpdateDeps deps);

// The page's command: the outcome's text, as the result for a success and as the error otherwise.
Task<std::expected<std::string, std::string>> check_updates(UpdateDeps deps);

// Waits timings.update_first, then runs and waits timings.update_interval after each run's end,
// for ever. A failed run writes "update: {text}" to standard error.
Task<void> run_update_loop(UpdateDeps deps, Timings timings);

} // namespace kavel
