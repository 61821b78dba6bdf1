// Files on Windows. Every handle is opened with read, write and delete sharing, so that another
// open handle (a stopping tunnel task's log, say) never blocks reading, writing or deleting it.

#include "platform/platform.hpp"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "platform/windows/win_error.hpp"

namespace kavel::platform {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Result<std::string> read_all_from(HANDLE handle)
{
    std::string content;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr))
            return fail(last_win_error());
        if (got == 0)
            return content;
        content.append(buffer, got);
    }
}

} // namespace

Result<std::filesystem::path> data_folder(std::string_view identifier)
{
    PWSTR roaming = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming);
    if (FAILED(found)) {
        CoTaskMemFree(roaming);
        return fail("Windows cannot name the roaming application-data folder");
    }
    std::filesystem::path folder(roaming);
    CoTaskMemFree(roaming);
    return folder / std::u8string(identifier.begin(), identifier.end());
}

namespace {

// True when the handle names a link (a reparse point) or a file with another name elsewhere (a
// hard link): a write through it would land outside this file.
bool is_link(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(handle, &info))
        return true;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1;
}

} // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, bool)
{
    // owner_only needs nothing here: the roaming profile folder is the user's alone.
    if (mode == Mode::Read) {
        HANDLE handle = CreateFileW(
            path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return fail(last_win_error());
        return File(handle);
    }
    // The file itself is opened, never what a link at the path points to. A link found there is
    // removed and the file made anew; an ordinary file is written in place (emptied for Truncate).
    const DWORD access = mode == Mode::Truncate ? GENERIC_WRITE : FILE_APPEND_DATA;
    for (int attempt = 0;; ++attempt) {
        HANDLE handle = CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return fail(last_win_error());
        File file(handle);
        if (!is_link(handle)) {
            if (mode == Mode::Truncate && !SetEndOfFile(handle))
                return fail(last_win_error());
            return file;
        }
        (void)file.close();
        if (attempt == 3)
            return fail(win_error(ERROR_CANT_ACCESS_FILE));
        if (!DeleteFileW(path.c_str()) && !is_not_found(GetLastError()))
            return fail(last_win_error());
    }
}

File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_handle)
            CloseHandle(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

File::~File()
{
    if (m_handle)
        CloseHandle(m_handle);
}

bool File::is_open() const { return m_handle != nullptr; }

Result<void> File::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(m_handle, bytes.data(), chunk, &written, nullptr))
            return fail(last_win_error());
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::string> File::read_all() { return read_all_from(m_handle); }

Result<void> File::sync()
{
    if (!FlushFileBuffers(m_handle))
        return fail(last_win_error());
    return {};
}

Result<void> File::close()
{
    HANDLE handle = std::exchange(m_handle, nullptr);
    if (handle && !CloseHandle(handle))
        return fail(last_win_error());
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path)
{
    HANDLE handle
        = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (is_not_found(code))
            return std::optional<std::string> {};
        return fail(win_error(code));
    }
    auto content = read_all_from(handle);
    CloseHandle(handle);
    if (!content)
        return fail(std::move(content.error()));
    return std::optional<std::string> { std::move(*content) };
}

namespace {

std::chrono::system_clock::time_point time_of(const FILETIME& t)
{
    // FILETIME counts 100 ns steps from 1601-01-01; the system clock counts from 1970-01-01.
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    const auto since_1601 = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(static_cast<int64_t>(ticks));
    const auto between = std::chrono::seconds(11'644'473'600LL);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1601 - between));
}

Result<FileStamp> stamp_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(handle, &info))
        return fail(last_win_error());
    FileStamp stamp;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified = time_of(info.ftLastWriteTime);
    stamp.changed = time_of(info.ftCreationTime);
    return stamp;
}

} // namespace

Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path)
{
    HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (is_not_found(code))
            return std::optional<FileStamp> {};
        return fail(win_error(code));
    }
    auto stamp = stamp_of(handle);
    CloseHandle(handle);
    if (!stamp)
        return fail(std::move(stamp.error()));
    return std::optional<FileStamp> { *stamp };
}

Result<std::optional<StampedFile>> read_stamped_file_if_exists(const std::filesystem::path& path)
{
    HANDLE handle
        = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (is_not_found(code))
            return std::optional<StampedFile> {};
        return fail(win_error(code));
    }
    auto stamp = stamp_of(handle);
    if (!stamp) {
        CloseHandle(handle);
        return fail(std::move(stamp.error()));
    }
    auto content = read_all_from(handle);
    CloseHandle(handle);
    if (!content)
        return fail(std::move(content.error()));
    return std::optional<StampedFile> { StampedFile { std::move(*content), *stamp } };
}

// The roaming profile folder is the user's alone: nothing to narrow.
Result<void> create_private_folder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail(win_error(static_cast<DWORD>(ec.value())));
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(last_win_error());
    return {};
}

// MOVEFILE_WRITE_THROUGH already waited for the move to reach the disk.
Result<void> sync_folder(const std::filesystem::path&) { return {}; }

Result<void> remove_file_if_exists(const std::filesystem::path& path)
{
    if (!DeleteFileW(path.c_str())) {
        const DWORD code = GetLastError();
        if (!is_not_found(code))
            return fail(win_error(code));
    }
    return {};
}

} // namespace kavel::platform
