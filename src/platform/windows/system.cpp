// Host name and random UUIDs on Windows.

#include "platform/platform.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/windows/win_error.hpp"

namespace kavel::platform {

std::string_view bundled_frpc_name() { return "frpc.exe"; }

std::string host_name()
{
    // The physical computer's DNS host name, not a cluster's virtual one.
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0)
        return {};
    std::vector<wchar_t> buffer(size);
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size))
        return {};
    return narrow(buffer.data(), static_cast<int>(size));
}

std::string random_uuid_v4()
{
    unsigned char bytes[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        std::fputs("BCryptGenRandom failed\n", stderr);
        std::abort();
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace kavel::platform
