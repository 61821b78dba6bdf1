#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavel::platform {

namespace {

// open() and friends can be interrupted by a signal before they did anything.
template <class F>
auto retry_eintr(F call)
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

Result<std::string> read_all_from(int fd)
{
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0)
            return fail(last_io_error());
        if (got == 0)
            return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

Result<std::filesystem::path> data_folder(std::string_view identifier)
{
    // XDG: a relative $XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    std::string from_passwd;
    if (!home || !*home) {
        if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
            from_passwd = entry->pw_dir;
        if (from_passwd.empty())
            return fail("no home folder: neither $XDG_DATA_HOME nor $HOME is set");
        home = from_passwd.c_str();
    }
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

// Truncate: the file at the path is emptied and written in place, but a write never goes through a
// link. A symbolic link at the name (planted to make the write land elsewhere) or a file with another
// name elsewhere (a hard link) is removed and the file made anew, exclusively; another writer making
// it between the two steps is met by trying again a few times.
Result<File> File::open_in_place(const std::filesystem::path& path, unsigned permissions)
{
    for (int attempt = 0;; ++attempt) {
        int fd = retry_eintr(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, permissions); });
        if (fd < 0 && errno != ELOOP)
            return fail(last_io_error());
        if (fd >= 0) {
            File file(fd);
            struct stat info { };
            if (::fstat(fd, &info) != 0)
                return fail(last_io_error());
            if (!S_ISREG(info.st_mode))
                return file; // a pipe or a device takes what is written as it is
            if (info.st_nlink <= 1) {
                if (retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0)
                    return fail(last_io_error());
                if ((permissions & 077) == 0 && (info.st_mode & 077) != 0 && ::fchmod(fd, permissions) != 0)
                    return fail(last_io_error());
                return file;
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(last_io_error());
        fd = retry_eintr(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions); });
        if (fd >= 0)
            return File(fd);
        if (errno != EEXIST || attempt == 3)
            return fail(last_io_error());
    }
}

Result<File> File::open(const std::filesystem::path& path, Mode mode, bool owner_only)
{
    const mode_t permissions = owner_only ? 0600 : 0666;
    if (mode == Mode::Truncate)
        return open_in_place(path, permissions);
    const int flags = O_CLOEXEC | (mode == Mode::Read ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags, permissions); });
    if (fd < 0)
        return fail(last_io_error());
    File file(fd);
    // The creation mode only applies to a new file; an existing one is narrowed too.
    if (owner_only && mode != Mode::Read && ::fchmod(fd, 0600) != 0)
        return fail(last_io_error());
    return file;
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool File::is_open() const { return m_fd >= 0; }

Result<void> File::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = retry_eintr([&] { return ::write(m_fd, bytes.data(), bytes.size()); });
        if (written < 0)
            return fail(last_io_error());
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Result<std::string> File::read_all() { return read_all_from(m_fd); }

Result<void> File::sync()
{
    if (retry_eintr([&] { return ::fsync(m_fd); }) != 0)
        return fail(last_io_error());
    return {};
}

Result<void> File::close()
{
    const int fd = std::exchange(m_fd, -1);
    // Linux closes the descriptor even when close reports EINTR: never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return fail(last_io_error());
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path)
{
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return fail(last_io_error());
    }
    auto content = read_all_from(fd);
    ::close(fd);
    if (!content)
        return fail(std::move(content.error()));
    return std::optional<std::string> { std::move(*content) };
}

namespace {

std::chrono::system_clock::time_point time_of(const timespec& t)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

FileStamp stamp_of(const struct stat& st)
{
    return FileStamp { static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_size), time_of(st.st_mtim), time_of(st.st_ctim) };
}

} // namespace

Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::optional<FileStamp> {};
        return fail(last_io_error());
    }
    return std::optional<FileStamp> { stamp_of(st) };
}

Result<std::optional<StampedFile>> read_stamped_file_if_exists(const std::filesystem::path& path)
{
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<StampedFile> {};
        return fail(last_io_error());
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        auto error = last_io_error();
        ::close(fd);
        return fail(std::move(error));
    }
    auto content = read_all_from(fd);
    ::close(fd);
    if (!content)
        return fail(std::move(content.error()));
    return std::optional<StampedFile> { StampedFile { std::move(*content), stamp_of(st) } };
}

Result<void> create_private_folder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec)
        return fail(io_error(ec.value()));
    if (::mkdir(folder.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return fail(last_io_error());
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0)
        return fail(last_io_error());
    if (!S_ISDIR(info.st_mode))
        return fail(io_error(ENOTDIR));
    // A folder made by an earlier version with the default mode is narrowed, if it is this user's.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        (void)::chmod(folder.c_str(), 0700);
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(last_io_error());
    return {};
}

Result<void> sync_folder(const std::filesystem::path& folder)
{
    const int fd = retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return fail(last_io_error());
    const int synced = retry_eintr([&] { return ::fsync(fd); });
    const int saved = errno;
    ::close(fd);
    if (synced != 0)
        return fail(io_error(saved));
    return {};
}

Result<void> remove_file_if_exists(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(last_io_error());
    return {};
}

} // namespace kavel::platform
