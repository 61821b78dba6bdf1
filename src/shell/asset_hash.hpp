#pragma once
// The seeded string hash behind the embedded page's perfect-hash index. The build-time generator
// and the lookup at run time must agree on it bit for bit, so it lives here alone.

#include <cstdint>
#include <string_view>

namespace kavel::shell {

constexpr uint64_t asset_hash(std::string_view text, uint64_t seed)
{
    uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // FNV alone spreads short, similar paths badly over a small table; finish with a mixer.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

} // namespace kavel::shell
