/*
 * Runs a TCP server on a loopback port chosen by the system: one thread accepts, and each
 * connection gets a worker thread that runs the handler. Handlers read through the server's
 * methods, which also add the bytes to one shared record under m_mutex. Blocking waits poll a wake
 * pipe next to their socket, so the destructor can end them all by setting m_stop and writing one
 * byte.
 */
#include "loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavel::fixtures {

namespace {

int bound_listener(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below tells which one it was.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind or listen failed");
    }
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    port = ntohs(address.sin_port);
    return fd;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever": a deadline 3 ms past
// gives 0, not -3.
int remaining_ms(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads from `fd` while `wanted(out)` asks for more bytes (0: enough; it also caps the next read),
// until the peer closes, `stop` is set (`wake` becomes readable then) or `ms` pass.
template <class Wanted>
std::string read_while(int fd, int wake, const std::atomic<bool>& stop, int ms, Wanted wanted)
{
    std::string out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    for (size_t more = wanted(out); more > 0 && !stop; more = wanted(out)) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { wake, POLLIN, 0 } };
        const int ready = ::poll(fds, 2, remaining_ms(end));
        // On a time-out the bytes gathered so far are still returned, so callers must check what
        // they got.
        if (ready <= 0 || stop)
            break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, more), 0);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
        }
    }
    return out;
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : m_handler(std::move(handler))
{
    m_listener = bound_listener(m_port);
    // Accepting never blocks, so a connection dropped before it is taken holds up no one.
    ::fcntl(m_listener, F_SETFL, ::fcntl(m_listener, F_GETFL) | O_NONBLOCK);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since the thread uses the listener and the pipe at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer()
{
    // Set before the wake byte is written, so a thread woken by the byte sees it.
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    // The byte is never read, so the pipe stays readable for every thread that polls it.
    char one = 1;
    (void)!::write(m_wake[1], &one, 1);
    // Once the acceptor has ended, no worker can be added behind the swap below.
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    // Joined without m_mutex, which a handler may still need in record.
    for (auto& worker : workers)
        worker.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void LoopbackServer::accept_loop()
{
    for (;;) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (m_stop)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // Held over both the accept and the count, so connections() cannot look in between, when a
        // connection has left the queue but is not counted.
        std::unique_lock accepting(m_accepting);
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        accepting.unlock();
        std::lock_guard lock(m_mutex);
        // The worker closes the socket after the handler returns, so a handler must not close it
        // itself.
        m_workers.emplace_back([this, fd] {
            m_handler(fd, *this);
            ::close(fd);
        });
    }
}

// Counts a connection even if the acceptor has not reached it yet: while one waits in the queue,
// this sleeps and looks again.
int LoopbackServer::connections() const
{
    for (;;) {
        {
            std::lock_guard accepting(m_accepting);
            pollfd waiting { m_listener, POLLIN, 0 };
            if (m_stop || ::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN))
                return m_connections.load();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string LoopbackServer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

void LoopbackServer::record(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    m_received.append(bytes);
}

// Keeps reading and recording until the peer closes or the server stops; there is no time limit.
void LoopbackServer::wait_until_closed(int fd)
{
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (m_stop)
            return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            record(std::string_view(buffer, static_cast<size_t>(got)));
        }
    }
}

std::string LoopbackServer::read_for(int fd, int ms)
{
    // Never satisfied, so it reads until the time is up, the peer closes or the server stops.
    std::string out = read_while(fd, m_wake[0], m_stop, ms, [](const std::string&) { return SIZE_MAX; });
    record(out);
    return out;
}

std::string LoopbackServer::read_exactly(int fd, size_t n, int ms)
{
    // Each read is capped at what is missing, so with n = 10 and 4 bytes in hand it takes at most
    // 6 and the difference cannot go below zero.
    std::string out = read_while(fd, m_wake[0], m_stop, ms, [n](const std::string& got) { return n - got.size(); });
    record(out);
    return out;
}

std::string LoopbackServer::read_until(int fd, std::string_view marker, int ms)
{
    // Searches all bytes so far, so a marker split over two reads is found; bytes that came after
    // it are returned too.
    std::string out = read_while(fd, m_wake[0], m_stop, ms,
        [marker](const std::string& got) { return got.find(marker) == std::string::npos ? SIZE_MAX : 0; });
    record(out);
    return out;
}

// Sleeps for ms, but returns early when the server stops.
void LoopbackServer::pause(int ms)
{
    pollfd wake { m_wake[0], POLLIN, 0 };
    ::poll(&wake, 1, ms);
}

void send_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

void reset_connection(int fd)
{
    // Lingering for 0 seconds makes the later close send a reset instead of a normal end; nothing
    // is sent until then.
    linger abort_close { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

// The listener is closed again before returning, so the port is not reserved for the caller.
uint16_t unused_port()
{
    uint16_t port = 0;
    ::close(bound_listener(port));
    return port;
}

} // namespace kavel::fixtures
