// The link secret at rest on Windows: per-user data protection (DPAPI, current-user scope).
// A protected file is the raw DPAPI blob, which always starts with the blob version 1 and the
// provider identifier df9d8cd0-1501-11d1-8c7a-00c04fc297eb; anything else is plain text.

#include "platform/platform.hpp"

#include <windows.h>
#include <dpapi.h>

#include "platform/windows/win_error.hpp"

namespace kavel::platform {

namespace {

constexpr unsigned char blob_head[] = { 0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15, 0xD1, 0x11, 0x8C,
    0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB };

bool is_protected(std::string_view stored)
{
    return stored.size() >= sizeof blob_head
        && std::string_view(stored.data(), sizeof blob_head)
        == std::string_view(reinterpret_cast<const char*>(blob_head), sizeof blob_head);
}

} // namespace

Result<std::string> protect_secret(std::string_view secret)
{
    DATA_BLOB in { static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data())) };
    DATA_BLOB out {};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return fail(last_win_error());
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

Result<std::string> unprotect_secret(std::string_view stored)
{
    if (!is_protected(stored))
        return std::string(stored);
    DATA_BLOB in { static_cast<DWORD>(stored.size()), reinterpret_cast<BYTE*>(const_cast<char*>(stored.data())) };
    DATA_BLOB out {};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return fail(last_win_error());
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
}

} // namespace kavel::platform
