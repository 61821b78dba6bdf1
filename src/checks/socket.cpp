#include "checks/socket.hpp"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kavel {

namespace {

timeval to_timeval(Millis timeout)
{
    // A zero time-out would mean "wait forever" to the platform.
    const auto ms = std::max<Millis::rep>(timeout.count(), 1);
    return timeval { static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000) };
}

// A receive time-out shows as "would block"; a connection that the system gave up on while the read
// waited (TCP_USER_TIMEOUT, keep-alive) ends the read with ETIMEDOUT: no answer either way.
ReadFailure classify(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT ? ReadFailure::TimedOut : ReadFailure::Other;
}

} // namespace

Socket::~Socket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Result<Socket> connect_loopback(uint16_t port, Millis connect_timeout)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0)
        return fail(last_io_error());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return fail(last_io_error());
        pollfd waiting { socket.fd(), POLLOUT, 0 };
        int ready;
        do
            ready = ::poll(&waiting, 1, static_cast<int>(std::max<Millis::rep>(connect_timeout.count(), 0)));
        while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return fail(last_io_error());
        if (ready == 0)
            return fail(io_error(ETIMEDOUT));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return fail(last_io_error());
        // A reset is only ever reported for a connection that was made: the other side accepted
        // and dropped it before this poll woke. That side is there; the reads that follow see the
        // connection closed, as they would had the reset come a moment later.
        if (err != 0 && err != ECONNRESET)
            return fail(io_error(err));
    }
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(last_io_error());
    return socket;
}

void set_read_timeout(const Socket& socket, Millis timeout)
{
    const timeval tv = to_timeval(timeout);
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_write_timeout(const Socket& socket, Millis timeout)
{
    const timeval tv = to_timeval(timeout);
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<Socket> connect_local(uint16_t port, Millis read_timeout, const ProbeTimings& timings)
{
    auto socket = connect_loopback(port, timings.connect);
    if (!socket)
        return socket;
    set_read_timeout(*socket, read_timeout);
    set_write_timeout(*socket, timings.write);
    return socket;
}

bool read_exact(const Socket& socket, size_t n, std::string& out, ReadFailure& failure)
{
    out.assign(n, '\0');
    size_t have = 0;
    while (have < n) {
        const ssize_t got = ::recv(socket.fd(), out.data() + have, n - have, 0);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (got == 0) {
            failure = ReadFailure::Other;
            return false;
        } else if (errno != EINTR) {
            failure = classify(errno);
            return false;
        }
    }
    return true;
}

long read_once(const Socket& socket, char* buffer, size_t limit, ReadFailure& failure)
{
    for (;;) {
        const ssize_t got = ::recv(socket.fd(), buffer, limit, 0);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR) {
            failure = classify(errno);
            return -1;
        }
    }
}

bool send_all(const Socket& socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

} // namespace kavel
