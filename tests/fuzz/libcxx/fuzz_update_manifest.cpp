// The update manifest reader and the semantic versions it holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/semver.hpp"
#include "updates/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> keys = { "windows-x86_64-nsis", "windows-x86_64", "linux-x86_64" };
    if (auto manifest = kavel::read_update_manifest(text, keys)) {
        // A manifest that reads has a version that compares, equal to itself.
        auto version = kavel::parse_semver(manifest->version);
        if (!version || kavel::compare_precedence(*version, *version) != 0)
            __builtin_trap();
    }
    static const auto running = *kavel::parse_semver("0.8.2-rc.1");
    if (auto version = kavel::parse_semver(text)) {
        const auto ab = kavel::compare_precedence(*version, running);
        const auto ba = kavel::compare_precedence(running, *version);
        if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
            __builtin_trap();
    }
    return 0;
}
