// Windows form of run_and_wait. Not built on the Linux machines; kept in step with the POSIX one.
#include "platform/run_wait.hpp"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

namespace kavel::platform {

namespace bp2 = boost::process::v2;

namespace {

struct NoConsoleWindow {
    bp2::error_code on_setup(bp2::windows::default_launcher& launcher, const bp2::filesystem::path&, const std::wstring&)
    {
        launcher.creation_flags |= CREATE_NO_WINDOW;
        return {};
    }
};

Error system_error(const bp2::error_code& ec)
{
    return Error { ec.message() + " (os error " + std::to_string(ec.value()) + ")", {} };
}

} // namespace

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args)
{
    // The launcher quotes every argument by the rules CommandLineToArgvW undoes, so each text stays
    // one argument whatever it holds.
    const bp2::filesystem::path exe = bp2::environment::find_executable(program);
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
