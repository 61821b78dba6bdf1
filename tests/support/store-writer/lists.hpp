#pragma once
// The two lists the store writer saves in turn; the crash test expects to find one of them whole.

#include <string>
#include <vector>

#include "connections/connection.hpp"

namespace kavel::test {

// `count` records that differ from those of another `seed`; big enough that a save takes a while.
inline std::vector<Connection> writer_list(int seed, int count = 400)
{
    std::vector<Connection> list;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(seed) + "-" + std::to_string(i);
        Kind kind = i % 2 ? Kind { ShareKind { "user-" + id } }
                          : Kind { DatabaseKind { static_cast<uint16_t>(1000 + i), DbKind::Postgres } };
        list.push_back({ id, kind, "Customer " + id + " with a longer name", "PC " + id,
            "server-" + id + ".example:5432", UtcTime { 1'700'000'000 + i, static_cast<uint32_t>(seed) * 1000 } });
    }
    return list;
}

} // namespace kavel::test
