#include "platform/self_update.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace kavel::platform {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Error with(std::string_view what, Error error) { return Error { fmt::format("{}: {}", what, error.text()), {} }; }

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_io_error());
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// The spawn attributes that give the child a clean start: its own session, no blocked signals
// and every signal at its default (the program's threads may block or ignore some).
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool ok = false;

    SpawnSetup()
    {
        if (posix_spawnattr_init(&attr) != 0)
            return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attr);
            return;
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ok = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
            && posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0
            && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

} // namespace

Result<fs::path> executable_path()
{
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(io_error(ec.value()));
    return path;
}

Result<std::unique_ptr<PrivateFile>> create_private_executable(std::string_view file_name)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    // mkdtemp makes the folder with mode 0700 and a name nobody could have taken before us.
    std::string folder = (base / "tovrin-kavel-connect-update-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        return fail(with(fmt::format("create a private folder in {}", base.string()), last_io_error()));
    const fs::path file = fs::path(folder) / file_name;
    Fd out { ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700) };
    // The umask may have taken bits away; the installer must be executable by its owner only.
    if (out.fd < 0 || ::fchmod(out.fd, 0700) != 0) {
        Error error = with(fmt::format("create {}", file.string()), last_io_error());
        fs::remove_all(folder, ec);
        return fail(std::move(error));
    }
    auto made = std::make_unique<PrivateFile>(file, out.fd);
    out.fd = -1;
    return made;
}

PrivateFile::~PrivateFile()
{
    if (m_finished)
        return;
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
    std::error_code ignored;
    fs::remove_all(m_path.parent_path(), ignored);
}

Result<void> PrivateFile::write(std::string_view bytes)
{
    if (auto written = write_all(static_cast<int>(m_handle), bytes); !written)
        return fail(with(fmt::format("write {}", m_path.string()), written.error()));
    return {};
}

Result<void> PrivateFile::finish()
{
    const int fd = static_cast<int>(m_handle);
    m_handle = -1;
    const bool synced = ::fsync(fd) == 0;
    Error error = synced ? Error {} : last_io_error();
    if (::close(fd) != 0 && synced)
        error = last_io_error();
    if (!synced || !error.cause.empty())
        return fail(with(fmt::format("write {}", m_path.string()), std::move(error)));
    m_finished = true;
    return {};
}

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args)
{
    SpawnSetup setup;
    if (!setup.ok)
        return fail(last_io_error());
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A file that was just written can still be open for writing in the child of another thread's
    // fork for a moment, and then the kernel refuses to run it ("text file busy"): try again.
    int rc = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        pid_t pid = 0;
        rc = posix_spawn(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        if (rc != ETXTBSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc != 0)
        return fail(io_error(rc));
    return {};
}

long own_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> own_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

} // namespace kavel::platform
