// The update routine driven by a scripted facility: the order of its steps, the texts of its
// outcomes, the state it leaves and the events it emits.
#include <atomic>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "updates/updates.hpp"

using namespace kavel;
using namespace std::chrono_literals;
using fixture::eventually;
using fixture::Log;
namespace fs = std::filesystem;

namespace {

// Thrown by ScriptedFacility::restart, since a test cannot let its own process end; catching it
// shows that a run got as far as the restart.
struct Restarted { };

// A step that waits until the test lets it go on.
struct Gate {
    // Can be set once: a second open() would throw std::future_error, so each test makes a fresh
    // gate for each point it holds.
    std::promise<void> promise;
    // Must stay below the promise, because members are initialised in the order of their
    // declaration and this one is made from it.
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    // Gives up after 60 seconds and ignores whether the gate was opened, so a gate that stays shut
    // slows a test and lets its later checks fail instead of hanging it for ever.
    void wait() const { future.wait_for(60s); }
};

// Varies the version alone; the address and the signature are fixed text, since the scripted
// updater neither fetches nor verifies.
UpdateRelease release(std::string version)
{
    return { std::move(version), std::nullopt, std::nullopt, "https://example.invalid/i", "sig" };
}

// What the facility and its updater do in one test. An empty script finds no release and ends as
// "Up to date."; a test replaces just the steps it is about, and the defaults carry the run
// through the rest.
struct Script {
    // When set, updater() fails with this text and none of the functions below is called.
    std::optional<std::string> obtain_error;
    std::function<Result<std::optional<UpdateRelease>>()> check = [] { return std::optional<UpdateRelease> {}; };
    std::function<Result<fs::path>(const UpdateRelease&)> download
        = [](const UpdateRelease&) -> Result<fs::path> { return fs::path("installer"); };
    // Fails by default, because an install that succeeds leads to restart() and its exception
    // instead of an outcome that can be compared.
    std::function<Result<void>(const fs::path&)> install
        = [](const fs::path&) -> Result<void> { return fail("the installer exited with status 1"); };
};

// Logs each step and then hands it to the script. The entry comes first so that a step shows in
// the log even while its script is held at a gate or when it fails.
class ScriptedUpdater final : public Updater {
public:
    ScriptedUpdater(const Script& script, Log& log)
        : m_script(script)
        , m_log(log)
    {
    }
    Result<std::optional<UpdateRelease>> check() override
    {
        m_log.add("check");
        return m_script.check();
    }
    Result<fs::path> download(const UpdateRelease& r) override
    {
        m_log.add("download " + r.version);
        return m_script.download(r);
    }
    Result<void> install(const fs::path& installer) override
    {
        m_log.add("install " + installer.string());
        return m_script.install(installer);
    }

private:
    // Refers to the script inside the ScriptedFacility that made this updater, so the facility has
    // to outlive it.
    const Script& m_script;
    Log& m_log;
};

class ScriptedFacility final : public UpdateFacility {
public:
    ScriptedFacility(Script script, Log& log)
        : m_script(std::move(script))
        , m_log(log)
    {
    }
    Result<std::unique_ptr<Updater>> updater() override
    {
        m_log.add("updater");
        // The request is already in the log here, so a refused updater still leaves the single
        // step "updater".
        if (m_script.obtain_error)
            return fail(*m_script.obtain_error);
        return std::make_unique<ScriptedUpdater>(m_script, m_log);
    }
    [[noreturn]] void restart() override
    {
        m_log.add("restart");
        // Leaving by an exception keeps the [[noreturn]] promise. It passes out of the routine and
        // into the future that the test holds.
        throw Restarted {};
    }

private:
    // Held by value, as the updaters given out keep a reference to it.
    Script m_script;
    Log& m_log;
};

// Surroundings for one or more runs. The dependencies built by deps() point back into the harness
// through `this`, so it must outlive each run started from them; runs of one harness share its
// state, log and event count.
struct Harness {
    Runtime runtime { 4, 4 };
    Log log;
    std::shared_ptr<SharedUpdateState> state = std::make_shared<SharedUpdateState>("0.8.2");
    // Atomic because a test reads it while a run on the runtime may still be raising it.
    std::atomic<int> events { 0 };
    // Read when the routine calls find_core, not when deps() is called; false stands for a Core
    // that is not registered.
    bool core_registered = true;
    // What start_all answers. Left alone it is a success; a test may put a failure here before the
    // run.
    Result<void> start_result;

    UpdateDeps deps(Script script)
    {
        UpdateDeps d;
        d.state = state;
        d.notify = Notifier([this] { ++events; });
        d.facility = std::make_shared<ScriptedFacility>(std::move(script), log);
        d.find_core = [this]() -> std::optional<CoreHooks> {
            if (!core_registered)
                return std::nullopt;
            return CoreHooks {
                .stop_all = [this]() -> Task<void> {
                    // The delay gives the order of steps its meaning: a routine that did not await
                    // the stop would log "install installer" before "stop_all".
                    co_await sleep_for(Millis(20)); // a real stop waits too
                    log.add("stop_all");
                },
                .start_all = [this]() -> Result<void> {
                    log.add("start_all");
                    return start_result;
                },
            };
        };
        d.blocking = runtime.blocking_executor();
        return d;
    }

    // The future carries either the outcome or the exception that left the routine, so get()
    // rethrows Restarted. Use it instead of run() when the test has to act while the routine is
    // still going.
    std::future<UpdateOutcome> start(UpdateDeps d)
    {
        return asio::co_spawn(runtime.executor(), check_and_install(std::move(d)), asio::use_future);
    }
    UpdateOutcome run(Script script) { return start(deps(std::move(script))).get(); }
};

} // namespace

TEST(UpdateRoutine, UpToDateRecordsTheOutcomeAndAnswersIt)
{
    Harness h;
    // Taken before the run, so that a check time at or after it must have been written by this
    // run.
    const UtcTime before = utc_now();
    auto answer = asio::co_spawn(h.runtime.executor(), check_updates(h.deps({})), asio::use_future).get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Up to date.");
    const UpdateState s = h.state->snapshot();
    EXPECT_FALSE(s.checking);
    EXPECT_FALSE(s.installing);
    EXPECT_EQ(s.message, "Up to date.");
    ASSERT_TRUE(s.checked_at);
    EXPECT_GE(*s.checked_at, before);
    EXPECT_EQ(s.version, "0.8.2");
    // One event when the check begins and one when it ends; with no release found there is none
    // for an installing version.
    EXPECT_EQ(h.events, 2);
    EXPECT_EQ(h.log.get(), (std::vector<std::string> { "updater", "check" }));
}

// Walks the routine's ways to fail, from the earliest step to the last. check_updates gives the
// failure as its error, and the same text must stand in the state's message. The connections are
// stopped after a successful download and started again when the install fails.
TEST(UpdateRoutine, EachFailureHasItsTextAndTouchesTheTunnelsOnlyAfterAVerifiedDownload)
{
    const auto found = [] { return std::optional<UpdateRelease>(release("0.9.0")); };
    struct Case {
        std::string_view name;
        Script script;
        bool core_registered;
        std::string text;
        // 2 for a run that ends before a release is found (begin and end), 3 when the version to
        // install was announced in between.
        int events;
        // The whole log in order, so an extra step fails the case as much as a missing one.
        std::vector<std::string> steps;
    };
    std::vector<Case> cases;
    cases.push_back({ "no updater", Script { .obtain_error = "the update public key cannot be read" }, true,
        "Updates are not available: the update public key cannot be read", 2, { "updater" } });
    cases.push_back({ "check fails", Script { .check = []() -> Result<std::optional<UpdateRelease>> {
                         return fail("the update server answered with status 500");
                     } },
        true, "Could not check for updates: the update server answered with status 500", 2, { "updater", "check" } });
    cases.push_back({ "download fails",
        Script { .check = found,
            .download = [](const UpdateRelease&) -> Result<fs::path> {
                return fail("the download's signature does not verify");
            } },
        true, "Could not download version 0.9.0: the download's signature does not verify", 3,
        { "updater", "check", "download 0.9.0" } });
    cases.push_back({ "install fails", Script { .check = found }, true,
        "Could not install version 0.9.0: the installer exited with status 1", 3,
        { "updater", "check", "download 0.9.0", "stop_all", "install installer", "start_all" } });
    // Without Core there is nothing to stop or start, yet the install is still tried.
    cases.push_back({ "install fails without Core", Script { .check = found }, false,
        "Could not install version 0.9.0: the installer exited with status 1", 3,
        { "updater", "check", "download 0.9.0", "install installer" } });

    for (auto& c : cases) {
        // A new harness for each case, so that events and steps count from zero.
        Harness h;
        h.core_registered = c.core_registered;
        // Moves the script out of the case; the checks below use its other fields, which stay
        // intact.
        auto answer
            = asio::co_spawn(h.runtime.executor(), check_updates(h.deps(std::move(c.script))), asio::use_future).get();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.text) << c.name;
        const UpdateState s = h.state->snapshot();
        EXPECT_EQ(s.message, c.text) << c.name;
        EXPECT_FALSE(s.checking) << c.name;
        EXPECT_FALSE(s.installing) << c.name;
        EXPECT_TRUE(s.checked_at) << c.name;
        EXPECT_EQ(h.events, c.events) << c.name;
        EXPECT_EQ(h.log.get(), c.steps) << c.name;
    }
}

TEST(UpdateRoutine, AFailedRestartOfTheConnectionsIsNotReported)
{
    Harness h;
    // This text must not turn up in the outcome, which keeps the reason of the failed install.
    h.start_result = fail("read connections.json");
    const UpdateOutcome outcome = h.run({ .check = [] { return std::optional<UpdateRelease>(release("0.9.0")); } });
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.text, "Could not install version 0.9.0: the installer exited with status 1");
    EXPECT_TRUE(h.log.has("start_all"));
}

// Two gates hold the run in the middle of its download: the script opens the first to say that it
// is there, and the test opens the second once it has looked at the state.
TEST(UpdateRoutine, DuringTheDownloadTheStateShowsTheVersionAndTheTunnelsRun)
{
    Harness h;
    Gate downloading, finish;
    auto run = h.start(h.deps({ .check = [] { return std::optional<UpdateRelease>(release("0.9.0")); },
        .download = [&](const UpdateRelease&) -> Result<fs::path> {
            downloading.open();
            finish.wait();
            return fail("could not fetch https://example.invalid/i: Could not resolve host");
        } }));
    // Without this wait the snapshot could be taken before the version was set.
    downloading.wait();
    const UpdateState during = h.state->snapshot();
    EXPECT_TRUE(during.checking);
    EXPECT_EQ(during.installing, "0.9.0");
    EXPECT_FALSE(during.message);
    // The begin of the check and the announcement of 0.9.0; the third event comes with the end of
    // the run.
    EXPECT_EQ(h.events, 2);
    EXPECT_FALSE(h.log.has("stop_all"));
    finish.open();
    EXPECT_EQ(run.get().text,
        "Could not download version 0.9.0: could not fetch https://example.invalid/i: Could not resolve host");
    EXPECT_FALSE(h.log.has("stop_all"));
    EXPECT_FALSE(h.log.has("start_all"));
}

// After a good install the connections are not started again and no outcome is recorded, because
// the restart is expected not to return. The state therefore stays as it was during the install.
TEST(UpdateRoutine, AnInstallThatReturnsLeadsToTheRestartAndNothingElse)
{
    Harness h;
    auto run = h.start(h.deps({ .check = [] { return std::optional<UpdateRelease>(release("0.9.0")); },
        .install = [](const fs::path&) -> Result<void> { return {}; } }));
    // The exception thrown in restart() comes out here through the future.
    EXPECT_THROW(run.get(), Restarted);
    EXPECT_EQ(h.log.get(),
        (std::vector<std::string> {
            "updater", "check", "download 0.9.0", "stop_all", "install installer", "restart" }));
    const UpdateState s = h.state->snapshot();
    EXPECT_TRUE(s.checking); // finish_update_check never ran
    EXPECT_EQ(s.installing, "0.9.0");
    EXPECT_FALSE(s.checked_at);
    EXPECT_EQ(h.events, 2);
}

TEST(UpdateRoutine, WithoutStateOrFacilityARunStillEndsWithItsOutcome)
{
    Harness h;
    UpdateDeps d = h.deps({});
    d.state = nullptr;
    // Passes a copy, so the same dependencies can be changed and used again below.
    EXPECT_EQ(h.start(d).get().text, "Up to date.");
    EXPECT_EQ(h.events, 2);
    d.facility = nullptr;
    EXPECT_EQ(h.start(d).get().text, "Updates are not available: the update facility is not registered");
    // Counted over both runs, two each: a run that gets no facility still emits its begin and its
    // end.
    EXPECT_EQ(h.events, 4);
}

TEST(UpdateRoutine, ThePreviousCheckTimeStaysUntilTheRunEnds)
{
    Harness h;
    // An empty script, run to its end just to leave a check time in the state.
    h.run({});
    const auto first = h.state->snapshot().checked_at;
    ASSERT_TRUE(first);
    Gate checking, finish;
    auto run = h.start(h.deps({ .check = [&]() -> Result<std::optional<UpdateRelease>> {
        checking.open();
        finish.wait();
        return fail("the update server answered with status 503");
    } }));
    checking.wait();
    const UpdateState during = h.state->snapshot();
    EXPECT_TRUE(during.checking);
    EXPECT_FALSE(during.message); // cleared when the run began
    // The interface can go on showing the last finished check while a new one is under way.
    EXPECT_EQ(during.checked_at, first);
    finish.open();
    run.get();
    const UpdateState after = h.state->snapshot();
    EXPECT_EQ(after.message, "Could not check for updates: the update server answered with status 503");
    ASSERT_TRUE(after.checked_at);
    EXPECT_GE(*after.checked_at, *first);
}

// Records that the state has one set of fields for all runs, with no owner: whichever run ends
// last writes the message that stays.
TEST(UpdateRoutine, OverlappingRunsEachSetAndClearTheSharedFields)
{
    Harness h;
    Gate slow_checking, slow_finish;
    // A: finds 0.9.0 and waits in its download; B: a quick check that finds nothing.
    auto a = h.start(h.deps({ .check = [] { return std::optional<UpdateRelease>(release("0.9.0")); },
        .download = [&](const UpdateRelease&) -> Result<fs::path> {
            slow_checking.open();
            slow_finish.wait();
            return fail("the download server answered with status 404");
        } }));
    // Opened from A's download, by which time A has already put its version into the state.
    slow_checking.wait();
    EXPECT_EQ(h.state->snapshot().installing, "0.9.0");
    auto b = h.start(h.deps({}));
    EXPECT_EQ(b.get().text, "Up to date.");
    // B's end clears what A had set, though A still runs.
    const UpdateState between = h.state->snapshot();
    EXPECT_FALSE(between.checking);
    EXPECT_FALSE(between.installing);
    EXPECT_EQ(between.message, "Up to date.");
    slow_finish.open();
    EXPECT_EQ(a.get().text, "Could not download version 0.9.0: the download server answered with status 404");
    EXPECT_EQ(
        h.state->snapshot().message, "Could not download version 0.9.0: the download server answered with status 404");
    // A emits three (begin, version, end) and B two (begin, end).
    EXPECT_EQ(h.events, 5);
}

// Measures the pauses of the loop. The first run takes at least 700 ms, longer than the 500 ms
// interval, so a loop that counted from the start of a run would begin the second one at once and
// fail the check on the gap.
TEST(UpdateLoop, WaitsFirstThenAfterTheEndOfEachRunAndReportsFailures)
{
    Harness h;
    // Written by the scripted check and polled by the test thread, hence the mutex.
    struct Times {
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> starts, ends;
    } times;
    Timings timings;
    timings.update_first = Millis(300);
    timings.update_interval = Millis(500);
    Script script { .check = [&]() -> Result<std::optional<UpdateRelease>> {
        size_t run;
        {
            // Released before the sleep below, so that the polling test is not blocked for the
            // length of the slow run.
            std::lock_guard lock(times.mutex);
            run = times.starts.size();
            times.starts.push_back(std::chrono::steady_clock::now());
        }
        if (run == 0)
            std::this_thread::sleep_for(700ms); // a slow run moves every later one
        Result<std::optional<UpdateRelease>> result = run == 0
            ? Result<std::optional<UpdateRelease>>(fail("the update server answered with status 502"))
            : Result<std::optional<UpdateRelease>>(std::optional<UpdateRelease> {});
        std::lock_guard lock(times.mutex);
        times.ends.push_back(std::chrono::steady_clock::now());
        return result;
    } };

    // Has to come before the loop is spawned, or the report of the first run could be missed.
    testing::internal::CaptureStderr();
    const auto spawned = std::chrono::steady_clock::now();
    AbortHandle loop = spawn_abortable(h.runtime.executor(), run_update_loop(h.deps(std::move(script)), timings));
    // Kept in a variable and asserted later: a failed ASSERT here would leave the test with stderr
    // still captured and the loop still running on references to its locals.
    const bool three_runs = eventually([&] {
        std::lock_guard lock(times.mutex);
        return times.ends.size() >= 3;
    });
    loop.abort();
    // The abort is a request; the captured text and the times are read after the loop has really
    // finished.
    const bool stopped = eventually([&] { return loop.finished(); });
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(three_runs);
    ASSERT_TRUE(stopped);

    std::lock_guard lock(times.mutex);
    EXPECT_GE(times.starts[0] - spawned, timings.update_first);
    // Compares the gaps before the second and third runs; a further run may have started before
    // the abort and is left out.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_GE(times.starts[i] - times.ends[i - 1], timings.update_interval) << "run " << i;
    // An exact match: the first run fails and gives one line, and the later runs, which find
    // nothing, must print nothing.
    EXPECT_EQ(errors, "update: Could not check for updates: the update server answered with status 502\n");
}
