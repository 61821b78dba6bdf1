// Windows form of start_piped_child. Not built on the Linux machines; kept in step with the POSIX one.
#include "platform/child_process.hpp"

#include <windows.h>

#include <boost/process/v2/stdio.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

namespace kavel::platform {

namespace bp2 = boost::process::v2;

namespace {

// One job for the whole program, never closed: when the program ends, however it ends, the system
// closes the handle and the job kills every child in it.
HANDLE program_job()
{
    static const HANDLE job = [] {
        HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
        if (h) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return h;
    }();
    return job;
}

struct EndWithProgram {
    bp2::error_code on_setup(
        bp2::windows::default_launcher& launcher, const bp2::filesystem::path&, const std::wstring&)
    {
        launcher.creation_flags |= CREATE_NO_WINDOW;
        return {};
    }

    void on_success(bp2::windows::default_launcher& launcher, const bp2::filesystem::path&, const std::wstring&)
    {
        if (HANDLE job = program_job())
            ::AssignProcessToJobObject(job, launcher.process_information.hProcess);
    }
};

} // namespace

Result<PipedChild> start_piped_child(
    Executor executor, const std::filesystem::path& program, const std::vector<std::string>& args)
{
    PipedChild child { bp2::process(executor), asio::readable_pipe(executor), asio::readable_pipe(executor) };
    bp2::error_code ec;
    bp2::windows::default_launcher launcher;
    child.process = launcher(executor, ec, bp2::filesystem::path(program.native()), args,
        bp2::process_stdio { nullptr, child.out, child.err }, EndWithProgram {});
    if (ec)
        return fail(Error { ec.message() + " (os error " + std::to_string(ec.value()) + ")", {} });
    return child;
}

// Windows has no per-user share of pipe memory to keep to: the pipes keep the size they are made with.
void set_larger_pipe_budget(size_t) { }

} // namespace kavel::platform
