#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/stdio.hpp>

namespace kavel::platform {

namespace bp2 = boost::process::v2;

namespace {

void close_range_or_loop(unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
        ::close(static_cast<int>(fd));
}

// The C library refuses to touch the signals it reserves for its threads (32 and 33 on Linux), but an
// ignored disposition of theirs, inherited from whoever started us, would survive the exec into frpc.
// Reset them through the kernel directly.
void reset_reserved_signal(int sig)
{
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } plain {};
    plain.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &plain, nullptr, sizeof plain.mask);
}

constexpr int larger_pipe_bytes = 256 * 1024;
constexpr size_t system_pipe_bytes = 64 * 1024;
constexpr size_t page_bytes = 4096;

// Larger pipes allowed at once, read from the system when a child is first started.
std::atomic<size_t>& larger_pipes_allowed()
{
    static std::atomic<size_t> allowed { [] {
        size_t soft_pages = 16384; // the kernel's default, where the setting cannot be read or is 0 (none)
        if (std::ifstream in("/proc/sys/fs/pipe-user-pages-soft"); in) {
            size_t read = 0;
            if (in >> read && read > 0)
                soft_pages = read;
        }
        return soft_pages / 4 / ((larger_pipe_bytes - system_pipe_bytes) / page_bytes);
    }() };
    return allowed;
}
// Larger pipes taken now.
std::atomic<size_t> larger_pipes_taken { 0 };

// Makes `fd` larger when the budget has room; the token gives the room back.
std::shared_ptr<void> enlarge_within_budget(int fd)
{
    size_t taken = larger_pipes_taken.load();
    do {
        if (taken >= larger_pipes_allowed().load())
            return nullptr;
    } while (!larger_pipes_taken.compare_exchange_weak(taken, taken + 1));
    if (::fcntl(fd, F_SETPIPE_SZ, larger_pipe_bytes) < 0) {
        --larger_pipes_taken;
        return nullptr;
    }
    // Owns no object, only its deleter, which runs once the last copy is dropped.
    return std::shared_ptr<void>(nullptr, [](void*) { --larger_pipes_taken; });
}

// Runs in the child between fork and exec, after the pipes are in place; only async-signal-safe calls.
struct EndWithProgram {
    pid_t parent = ::getpid();

    bp2::error_code on_exec_setup(
        bp2::posix::default_launcher& launcher, const bp2::filesystem::path&, const char* const*)
    {
        // Killed when the forking thread ends: with this program, since workers live as long as it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            return bp2::error_code(errno, bp2::system_category());
        if (::getppid() != parent)
            ::_exit(127); // the program died before the signal was armed

        // The pool's threads block every signal, and a blocked mask would survive the exec.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction plain { };
        plain.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, &plain, nullptr) != 0)
                reset_reserved_signal(sig);

        // Boost's own clean-up skips the descriptors below its exec-error pipe, which may be another
        // tunnel's pipe or log: close everything but 0 to 2 and the launcher's own descriptors.
        unsigned next = 3;
        for (;;) {
            int keep = INT_MAX;
            for (int fd : launcher.fd_whitelist)
                if (fd >= static_cast<int>(next) && fd < keep)
                    keep = fd;
            if (keep == INT_MAX)
                break;
            if (static_cast<unsigned>(keep) > next)
                close_range_or_loop(next, static_cast<unsigned>(keep) - 1);
            next = static_cast<unsigned>(keep) + 1;
        }
        close_range_or_loop(next, UINT_MAX);
        return {};
    }

    // The exec failed and the launcher has already told the parent why: leave without running this
    // program's exit handlers in the forked copy.
    void on_exec_error(
        bp2::posix::default_launcher&, const bp2::filesystem::path&, const char* const*, const bp2::error_code&)
    {
        ::_exit(127);
    }
};

} // namespace

void set_larger_pipe_budget(size_t pipes) { larger_pipes_allowed() = pipes; }

Result<PipedChild> start_piped_child(
    Executor executor, const std::filesystem::path& program, const std::vector<std::string>& args)
{
    PipedChild child { bp2::process(executor), asio::readable_pipe(executor), asio::readable_pipe(executor) };

    // The launcher tells the executor's context about the fork, and in the child that context then
    // takes its own locks, which another worker thread may hold at that moment. A context of our own,
    // touched by nothing else, cannot be locked by anyone in the child.
    asio::io_context fork_context;
    bp2::error_code ec;
    bp2::posix::default_launcher launcher;
    auto launched = launcher(fork_context.get_executor(), ec, bp2::filesystem::path(program.native()), args,
        bp2::process_stdio { nullptr, child.out, child.err }, EndWithProgram {});
    if (ec)
        return fail(io_error(ec.value()));
    const pid_t pid = launched.id();
    launched.detach();
    child.larger_out = enlarge_within_budget(child.out.native_handle());

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(io_error(err));
    }
    child.process = bp2::process(executor, pid, pidfd);
    return child;
}

} // namespace kavel::platform
