#pragma once
// A TCP server on 127.0.0.1 (a free port picked by binding port 0) that runs a handler on its own
// thread for every connection it accepts. The destructor stops accepting, wakes handlers that wait
// with wait_until_closed, and joins every thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavel::fixtures {

class LoopbackServer {
public:
    // The handler gets the connection's descriptor and the server; the connection is closed when
    // the handler returns.
    using Handler = std::function<void(int fd, LoopbackServer& server)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    // Connections made to the server so far: waits until the ones already waiting to be accepted
    // are, so a client that gave up on a connection before the server took it still counts.
    int connections() const;
    // Everything the clients sent that handlers read with read_some or read_for, in order.
    std::string received() const;

    // Blocks until the peer closes the connection or the server stops; what arrives meanwhile is
    // recorded in received().
    void wait_until_closed(int fd);
    // Reads what arrives within `ms` milliseconds (or until the peer closes), recording it.
    std::string read_for(int fd, int ms);
    // Reads until `marker` has arrived, the peer closes, or `ms` pass.
    std::string read_until(int fd, std::string_view marker, int ms = 10'000);
    // Reads until `n` bytes have arrived, the peer closes, or `ms` pass.
    std::string read_exactly(int fd, size_t n, int ms = 10'000);
    // Sleeps up to `ms` milliseconds, waking early when the server stops.
    void pause(int ms);
    bool stopping() const { return m_stop.load(); }

private:
    void accept_loop();
    void record(std::string_view bytes);

    Handler m_handler;
    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    // Held from a connection's arrival to its count.
    mutable std::mutex m_accepting;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::string m_received;
};

// Sends all bytes (ignoring failures: the peer may be gone).
void send_bytes(int fd, std::string_view bytes);
// Closes with a reset instead of an orderly shutdown.
void reset_connection(int fd);

// A port on 127.0.0.1 with nothing listening on it (bound once to find it, then released).
uint16_t unused_port();

} // namespace kavel::fixtures
