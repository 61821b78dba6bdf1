/*
 * Builds the program's Error from a Win32 code, passing the system's UTF-16 message through narrow
 * to get UTF-8.
 */
#pragma once
// Win32 error codes as the program's error value: "{message} (os error {code})".

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "support/error.hpp"

namespace kavel::platform {

// UTF-16 to UTF-8; invalid sequences become U+FFFD.
inline std::string narrow(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    // This call only measures. With an explicit length no terminator is counted, so the string
    // gets exactly the size the second call fills.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

inline Error win_error(DWORD code)
{
    wchar_t* message = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    // A code without system text, say 99999, gives "Unknown error 99999 (os error 99999)".
    std::string text = length ? narrow(message, static_cast<int>(length)) : fmt::format("Unknown error {}", code);
    if (message)
        LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return Error { fmt::format("{} (os error {})", text, code), {} };
}

// Call it straight after the failing function; another API call in between may replace the code.
inline Error last_win_error() { return win_error(GetLastError()); }

} // namespace kavel::platform
