#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>
#include <sys/random.h>
#include <unistd.h>

#include "platform/posix/random.hpp"
#include "support/utf8.hpp"

namespace kavel::platform {

std::string_view bundled_frpc_name() { return "frpc"; }

void fill_random(std::span<unsigned char> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Without the system's random source no id or key can be made safely.
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        done += static_cast<size_t>(got);
    }
}

std::string host_name()
{
    char buffer[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return lossy_utf8(std::string_view(buffer, std::strlen(buffer)));
}

std::string random_uuid_v4()
{
    unsigned char bytes[16];
    fill_random(bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);   // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);   // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace kavel::platform
