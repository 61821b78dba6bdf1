#include "commands/default_port.hpp"

#include <algorithm>
#include <vector>

#include "platform/platform.hpp"

namespace kavel {

uint16_t default_port(const ConnectionStore& store) { return default_port(store, platform::can_listen_on_loopback); }

uint16_t default_port(const ConnectionStore& store, const std::function<bool(uint16_t)>& can_listen)
{
    auto used = store.used_ports();
    const std::vector<uint16_t> stored = used ? std::move(*used) : std::vector<uint16_t> {};
    for (unsigned i = 0; i < default_port_candidates; ++i) {
        const auto port = static_cast<uint16_t>(first_default_port + i);
        if (std::ranges::find(stored, port) != stored.end())
            continue;
        if (can_listen(port))
            return port;
    }
    return first_default_port;
}

} // namespace kavel
