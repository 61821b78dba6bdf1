// Host name, random bytes and the loopback bind test on Windows.

#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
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

void fill_random(std::span<unsigned char> bytes)
{
    if (!BCRYPT_SUCCESS(BCryptGenRandom(
            nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        std::fputs("BCryptGenRandom failed\n", stderr);
        std::abort();
    }
}

bool can_listen_on_loopback(uint16_t port)
{
    // Winsock is started once for the process and left running.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return false;
    // No SO_REUSEADDR here: on Windows it lets the bind share a port that another program listens
    // on, so a taken port would look free; a port in TIME_WAIT is free without it.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening
        = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 1) == 0;
    ::closesocket(s);
    return listening;
}

} // namespace kavel::platform
