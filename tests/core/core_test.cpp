// Core's own operations against the fake relay and the fake frpc: start, remove, reconnect,
// start_all and stop_all, and the two command bodies that forward to it.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kavel {
namespace {

using namespace test;

// A share whose relay answers with a fake frpc script that records its pid and reports the tunnel up.
struct RunningShare {
    Harness& h;
    std::string id;
    std::filesystem::path pids;

    RunningShare(Harness& harness, std::string share_id, std::string user = "link-user")
        : h(harness), id(std::move(share_id)), pids(harness.file("pids-" + id))
    {
        h.add_share(share(id, user));
    }
    std::string answer(const std::string& version = "1") const { return link_answer(frpc_script(pids, share_up), version); }
};

TEST(CoreRemove, AbortsTheShareLinkTaskStopsTheTunnelAndDeletesEverything)
{
    Harness h;
    RunningShare s(h, "s1");
    h.relay.answer("/api/link/config", fake::record(s.answer()));
    h.core.start(*h.store().load().value().begin());
    ASSERT_TRUE(eventually([&] { return h.state_is("s1", ConnectionState::Connected) && h.core.share_report("s1"); }));
    ASSERT_TRUE(h.core.has_task("s1"));
    h.core.put_db_check("s1", DbCheck {});
    const auto pids = pids_in(s.pids);
    ASSERT_EQ(pids.size(), 1u);

    ASSERT_TRUE(h.core.remove("s1"));
    EXPECT_FALSE(h.core.has_task("s1"));
    EXPECT_FALSE(h.core.share_report("s1"));
    EXPECT_FALSE(h.core.db_check("s1"));
    EXPECT_FALSE(h.core.supervisor().status("s1"));
    EXPECT_FALSE(h.core.supervisor().is_running("s1"));
    EXPECT_TRUE(h.store().load().value().empty());
    for (const auto& path : { h.store().config_path("s1"), h.store().secret_path("s1"), h.store().log_path("s1") })
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(eventually([&] { return all_gone(pids); }));

    // The aborted task asks the relay no more and never starts the tunnel again.
    const size_t asked = h.relay.count("/api/link/config");
    std::this_thread::sleep_for(h.core.timings().link_interval * 4);
    EXPECT_EQ(h.relay.count("/api/link/config"), asked);
    EXPECT_FALSE(h.core.supervisor().is_running("s1"));
    EXPECT_EQ(pids_in(s.pids).size(), 1u);
}

} // namespace
} // namespace kavel
