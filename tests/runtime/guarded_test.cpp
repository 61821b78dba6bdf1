#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "runtime/guarded.hpp"

namespace kavel {
namespace {

TEST(GuardedDeathTest, AChangeThatFailsHalfWayEndsTheProgram)
{
    // The map may be half changed by then; nothing may go on with it.
    Guarded<std::map<std::string, int>> counts;
    EXPECT_DEATH(counts.with([](auto& map) {
        map["a"] = 1;
        throw std::runtime_error("failed half-way");
        return 0;
    }),
        "");
    counts.with([](auto& map) { map["b"] = 2; });
    EXPECT_EQ(counts.copy(), (std::map<std::string, int> { { "b", 2 } }));
}

} // namespace
} // namespace kavel
