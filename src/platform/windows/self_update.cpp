// Windows form of the update facility's system calls. Not built on the Linux machines; kept in step
// with the POSIX one. The per-user temporary folder is the user's own; the installer's folder and
// file are created new (never opened when they exist).
#include "platform/self_update.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/windows/win_error.hpp"

namespace kavel::platform {

namespace fs = std::filesystem;

namespace {

Error with(std::string_view what, Error error) { return Error { fmt::format("{}: {}", what, error.text()), {} }; }

// One argument quoted for CommandLineToArgvW: backslashes are literal except before a quote.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

} // namespace

Result<fs::path> executable_path()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return fail(last_win_error());
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::unique_ptr<PrivateFile>> create_private_executable(std::string_view file_name)
{
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return fail(with("find the temporary folder", Error { ec.message(), {} }));
    std::random_device random;
    fs::path folder;
    for (int attempt = 0;; ++attempt) {
        folder = base / fmt::format("tovrin-kavel-connect-update-{:08x}", random());
        if (CreateDirectoryW(folder.c_str(), nullptr))
            break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 16)
            return fail(with(fmt::format("create a private folder in {}", base.string()), last_win_error()));
    }
    const fs::path file = folder / fs::path(std::string(file_name) + ".exe");
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        Error error = with(fmt::format("create {}", file.string()), last_win_error());
        fs::remove_all(folder, ec);
        return fail(std::move(error));
    }
    return std::make_unique<PrivateFile>(file, reinterpret_cast<std::intptr_t>(out));
}

PrivateFile::~PrivateFile()
{
    if (m_finished)
        return;
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    std::error_code ignored;
    fs::remove_all(m_path.parent_path(), ignored);
}

Result<void> PrivateFile::write(std::string_view bytes)
{
    const HANDLE out = reinterpret_cast<HANDLE>(m_handle);
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(out, bytes.data(), chunk, &written, nullptr))
            return fail(with(fmt::format("write {}", m_path.string()), last_win_error()));
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> PrivateFile::finish()
{
    const HANDLE out = reinterpret_cast<HANDLE>(m_handle);
    m_handle = -1;
    const bool flushed = FlushFileBuffers(out) != 0;
    Error error = flushed ? Error {} : last_win_error();
    if (!CloseHandle(out) && flushed)
        error = last_win_error();
    if (!flushed || !error.cause.empty())
        return fail(with(fmt::format("write {}", m_path.string()), std::move(error)));
    m_finished = true;
    return {};
}

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args)
{
    std::wstring command = quoted(program.wstring());
    for (const auto& arg : args)
        command += L" " + quoted(fs::path(arg).wstring());
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
            DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
            &process)) {
        // A job that forbids breaking away still lets the child start inside it.
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
            return fail(last_win_error());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

long own_process_id() { return static_cast<long>(GetCurrentProcessId()); }

std::vector<std::string> own_arguments()
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (!argv)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(narrow(argv[i], static_cast<int>(wcslen(argv[i]))));
    LocalFree(argv);
    return args;
}

} // namespace kavel::platform
