// Windows form of run_and_wait. Not built on the Linux machines; kept in step with the POSIX one.
#include "platform/run_wait.hpp"

// Asio's headers bring in the socket headers in the order they need, before windows.h.
#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

#include <windows.h>

namespace kavel::platform {

namespace bp2 = boost::process::v2;

namespace {

struct NoConsoleWindow {
    bp2::error_code on_setup(
        bp2::windows::default_launcher& launcher, const bp2::filesystem::path&, const std::wstring&)
    {
        launcher.creation_flags |= CREATE_NO_WINDOW;
        return {};
    }
};

Error system_error(const bp2::error_code& ec)
{
    return Error { ec.message() + " (os error " + std::to_string(ec.value()) + ")", {} };
}

// The program as the folders of PATH hold it, with ".exe" added when its name has no extension;
// empty when none holds it. The current folder is not searched, so a file of that name there cannot
// stand in for the system's tool.
bp2::filesystem::path find_on_path(const std::string& program)
{
    const wchar_t* path = _wgetenv(L"PATH");
    if (!path)
        return {};
    const std::wstring name(program.begin(), program.end());
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length
            = SearchPathW(path, name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0)
            return {};
        if (length < found.size()) {
            found.resize(length);
            return bp2::filesystem::path(found);
        }
        found.resize(length);
    }
}

} // namespace

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args)
{
    // The launcher quotes every argument by the rules CommandLineToArgvW undoes, so each text stays
    // one argument whatever it holds.
    const bp2::filesystem::path exe = find_on_path(program);
    if (exe.empty())
        return fail(system_error(bp2::error_code(ERROR_FILE_NOT_FOUND, bp2::system_category())));
    boost::asio::io_context context;
    bp2::error_code ec;
    bp2::windows::default_launcher launcher;
    bp2::process child = launcher(context, ec, exe, args, NoConsoleWindow {});
    if (ec)
        return fail(system_error(ec));
    const int code = child.wait(ec);
    if (ec)
        return fail(system_error(ec));
    return code;
}

} // namespace kavel::platform
