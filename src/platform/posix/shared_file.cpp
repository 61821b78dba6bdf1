#include "platform/shared_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavel {

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = invalid;
    }
    return *this;
}

Result<SharedFile> SharedFile::create_or_empty(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(last_io_error());
    return SharedFile(fd);
}

Result<void> SharedFile::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_io_error());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void SharedFile::close()
{
    if (m_handle != invalid)
        ::close(static_cast<int>(m_handle));
    m_handle = invalid;
}

} // namespace kavel
