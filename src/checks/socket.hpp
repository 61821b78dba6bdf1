#pragma once
// Plain blocking TCP sockets to 127.0.0.1 with the platform's send and receive time-outs, as the
// local probes use them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/timings.hpp"
#include "support/error.hpp"

namespace kavel {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    ~Socket();
    Socket(Socket&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Connects to 127.0.0.1:port (IPv4), giving up after `connect_timeout`.
Result<Socket> connect_loopback(uint16_t port, Millis connect_timeout);

// Sets the receive and send time-outs; a failure to set either is ignored.
void set_read_timeout(const Socket& socket, Millis timeout);
void set_write_timeout(const Socket& socket, Millis timeout);

// The socket the database probes use: connected within `timings.connect`, with the given read
// time-out and the write time-out of `timings`.
Result<Socket> connect_local(uint16_t port, Millis read_timeout, const ProbeTimings& timings = {});

enum class ReadFailure { TimedOut, Other };

// Reads exactly n bytes (interrupted reads are retried). Fails at the first read that fails or
// when the other side closes first; a read that ran out of time is TimedOut.
bool read_exact(const Socket& socket, size_t n, std::string& out, ReadFailure& failure);

// One receive of at most `limit` bytes. Returns the number of bytes read (0: the other side
// closed), or -1 with `failure` set.
long read_once(const Socket& socket, char* buffer, size_t limit, ReadFailure& failure);

// Sends all of `bytes`; false when a send fails (including a send time-out).
bool send_all(const Socket& socket, std::string_view bytes);

} // namespace kavel
