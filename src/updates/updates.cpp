/*
 * Runs the update from check to install as coroutines, pushing the blocking facility calls to the
 * blocking pool and recording progress in the shared state. check_and_install wraps run_steps
 * between the begin and finish calls; check_updates runs it once for a caller that wants a result,
 * and run_update_loop repeats it on a timer.
 */
#include "updates/updates.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace kavel {

std::string updates_not_available_text(std::string_view error)
{
    return fmt::format("Updates are not available: {}", error);
}

std::string could_not_check_text(std::string_view error)
{
    return fmt::format("Could not check for updates: {}", error);
}

std::string could_not_download_text(std::string_view version, std::string_view error)
{
    return fmt::format("Could not download version {}: {}", version, error);
}

std::string could_not_install_text(std::string_view version, std::string_view error)
{
    return fmt::format("Could not install version {}: {}", version, error);
}

namespace {

UpdateOutcome failure(std::string text) { return { false, std::move(text) }; }

// Steps 2 to 8 of a run: everything between begin_update_check and finish_update_check.
Task<UpdateOutcome> run_steps(const UpdateDeps& deps)
{
    // The lambdas here capture locals by reference, which works because each is awaited before the
    // coroutine goes on and its frame keeps those locals alive.
    auto updater = co_await run_blocking(deps.blocking, [&]() -> Result<std::unique_ptr<Updater>> {
        if (!deps.facility)
            return fail("the update facility is not registered");
        return deps.facility->updater();
    });
    if (!updater)
        co_return failure(updates_not_available_text(updater.error().text()));

    auto found = co_await run_blocking(deps.blocking, [&] { return (*updater)->check(); });
    if (!found)
        co_return failure(could_not_check_text(found.error().text()));
    // Finding no newer release is the one outcome that counts as a success.
    if (!*found)
        co_return UpdateOutcome { true, std::string(up_to_date_text) };
    const UpdateRelease release = std::move(**found);

    set_update_installing(deps.state.get(), deps.notify, release.version);

    // The tunnels keep running until the download has verified.
    auto installer = co_await run_blocking(deps.blocking, [&] { return (*updater)->download(release); });
    if (!installer)
        co_return failure(could_not_download_text(release.version, installer.error().text()));

    // Looked up only now, so a failed check or download returns without touching the tunnels. The
    // hooks are kept for the restart below.
    std::optional<CoreHooks> core = deps.find_core ? deps.find_core() : std::nullopt;
    if (core)
        co_await core->stop_all();

    auto installed = co_await run_blocking(deps.blocking, [&] { return (*updater)->install(*installer); });
    // restart never returns, so the lines below run only when install gave an error, and reading
    // installed.error() is valid there.
    if (installed)
        deps.facility->restart();

    // The installer did not take over, so the tunnels stopped above are started again before the
    // failure is reported.
    if (core)
        (void)core->start_all();
    co_return failure(could_not_install_text(release.version, installed.error().text()));
}

} // namespace

// Takes deps by value so that the coroutine's own frame holds them; run_steps only refers to them
// and is awaited here. Its failures come back as outcomes, so they too reach finish_update_check
// and clear the checking flag.
Task<UpdateOutcome> check_and_install(UpdateDeps deps)
{
    begin_update_check(deps.state.get(), deps.notify);
    UpdateOutcome outcome = co_await run_steps(deps);
    finish_update_check(deps.state.get(), deps.notify, outcome);
    co_return outcome;
}

Task<std::expected<std::string, std::string>> check_updates(UpdateDeps deps)
{
    UpdateOutcome outcome = co_await check_and_install(std::move(deps));
    if (outcome.success)
        co_return std::move(outcome.text);
    co_return std::unexpected(std::move(outcome.text));
}

Task<void> run_update_loop(UpdateDeps deps, Timings timings)
{
    co_await sleep_for(timings.update_first);
    for (;;) {
        const UpdateOutcome outcome = co_await check_and_install(deps);
        if (!outcome.success)
            fmt::print(stderr, "update: {}\n", outcome.text);
        // The wait starts once the run has ended, so runs of this loop never overlap, and a failed
        // run is retried only after the full interval.
        co_await sleep_for(timings.update_interval);
    }
}

} // namespace kavel
