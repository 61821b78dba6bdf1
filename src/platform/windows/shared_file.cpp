// Windows form of SharedFile. Not built on the Linux machines; kept in step with the POSIX one.
#include "platform/shared_file.hpp"

#include <windows.h>

namespace kavel {

namespace {

// The text comes from the system's own message table; a code without an entry leaves it empty, so
// only the suffix with the number remains.
Error windows_error(DWORD code)
{
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // Copied first, because the buffer was allocated by FormatMessageW and has to go back through
    // LocalFree.
    std::wstring wide = text ? text : L"";
    if (text)
        ::LocalFree(text);
    // System messages end in a full stop and a line break: in English, code 5 becomes "Access is
    // denied (os error 5)".
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
    return Error { std::filesystem::path(wide).string() + " (os error " + std::to_string(code) + ")", {} };
}

} // namespace

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept
{
    // Without this test a self-move would close the handle and lose it.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        // Ownership passes over, so the handle is closed only once.
        other.m_handle = invalid;
    }
    return *this;
}

Result<SharedFile> SharedFile::create_or_empty(const std::filesystem::path& path)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(windows_error(::GetLastError()));
    return SharedFile(reinterpret_cast<intptr_t>(h));
}

Result<void> SharedFile::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB when each write
        // is complete.
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(reinterpret_cast<HANDLE>(m_handle), bytes.data(), chunk, &written, nullptr))
            return fail(windows_error(::GetLastError()));
        // Advances by what was really written, so a short write resumes at the first unwritten
        // byte.
        bytes.remove_prefix(written);
    }
    return {};
}

void SharedFile::close()
{
    if (m_handle != invalid)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    // Makes a repeated close do nothing.
    m_handle = invalid;
}

} // namespace kavel
