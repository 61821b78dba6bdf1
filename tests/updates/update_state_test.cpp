/*
 * Checks the update state as JSON and the three functions that move it through a run: begin,
 * installing, finish. Each changes the shared state under its lock and then notifies, so a
 * listener can read the new state straight away. A missing state does not silence the events.
 */
#include <gtest/gtest.h>

#include "updates/update_state.hpp"

using namespace kavel;

namespace {

// Dereferences the result unchecked, so it is for states that can be written as JSON.
std::string text_of(const UpdateState& state) { return *json::write_compact(update_state_json(state)); }

} // namespace

TEST(UpdateStateJson, KeysInOrderWithNullsWritten)
{
    UpdateState initial { .version = "0.8.2" };
    EXPECT_EQ(
        text_of(initial), R"({"version":"0.8.2","checking":false,"installing":null,"message":null,"checkedAt":null})");
    EXPECT_EQ(text_of(SharedUpdateState("0.8.2").snapshot()), text_of(initial));

    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 ns gives
    // .250, while 123'456'700 ns needs all nine and gives .123456700.
    const struct {
        uint32_t nanos;
        std::string_view time;
    } fractions[] = {
        { 0, "2025-03-04T05:06:07Z" },
        { 250'000'000, "2025-03-04T05:06:07.250Z" },
        { 123'456'000, "2025-03-04T05:06:07.123456Z" },
        { 123'456'700, "2025-03-04T05:06:07.123456700Z" },
    };
    for (const auto& f : fractions) {
        UpdateState busy { .version = "0.8.2",
            .checking = true,
            .installing = "0.9.0-rc.1",
            .message = "Could not download version 0.9.0-rc.1: \"quoted\" and ü",
            .checked_at = UtcTime { 1741064767, f.nanos } };
        EXPECT_EQ(text_of(busy),
            fmt::format(R"({{"version":"0.8.2","checking":true,"installing":"0.9.0-rc.1",)"
                        R"("message":"Could not download version 0.9.0-rc.1: \"quoted\" and ü","checkedAt":"{}"}})",
                f.time));
    }
}

TEST(UpdateStateChanges, EachChangeEmitsAfterTheLockIsReleased)
{
    auto state = std::make_shared<SharedUpdateState>("0.8.2");
    std::vector<UpdateState> seen; // what a listener reads back when the event arrives
    // snapshot() takes the state's lock, so a notification sent while the lock was held would
    // block here.
    Notifier notify([&] { seen.push_back(state->snapshot()); });

    const UtcTime earlier { 1'700'000'000, 0 };
    // Leaves the traces of an earlier run, to show that a new check clears the message but keeps
    // the time.
    state->with([&](UpdateState& s) {
        s.message = "Up to date.";
        s.checked_at = earlier;
    });

    begin_update_check(state.get(), notify);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].checking);
    EXPECT_FALSE(seen[0].message);
    EXPECT_EQ(seen[0].checked_at, earlier); // kept until the run ends
    EXPECT_FALSE(seen[0].installing);

    set_update_installing(state.get(), notify, "0.9.0");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].installing, "0.9.0");
    EXPECT_TRUE(seen[1].checking);

    const UtcTime before = utc_now();
    finish_update_check(state.get(), notify, { false, "Could not download version 0.9.0: gone" });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[2].checking);
    EXPECT_FALSE(seen[2].installing);
    EXPECT_EQ(seen[2].message, "Could not download version 0.9.0: gone");
    ASSERT_TRUE(seen[2].checked_at);
    EXPECT_GE(*seen[2].checked_at, before);
    EXPECT_EQ(seen[2].version, "0.8.2");
}

TEST(UpdateStateChanges, WithoutARegisteredStateTheEventIsStillEmitted)
{
    int events = 0;
    Notifier notify([&] { ++events; });
    // A null state skips the change and leaves the event, one for each of the three calls.
    begin_update_check(nullptr, notify);
    set_update_installing(nullptr, notify, "0.9.0");
    finish_update_check(nullptr, notify, { true, "Up to date." });
    EXPECT_EQ(events, 3);
}
