#include "commands/default_port.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavel {

namespace {

bool can_listen_on_loopback(uint16_t port)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // As a listener that frpc or a database tool would open: a port left in TIME_WAIT is free.
    // Not on Windows, where the same option lets the bind share a port that another program listens
    // on, so a taken port would look free; there a port in TIME_WAIT is free without it.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return !ec;
}

} // namespace

uint16_t default_port(const ConnectionStore& store) { return default_port(store, can_listen_on_loopback); }

uint16_t default_port(const ConnectionStore& store, const std::function<bool(uint16_t)>& can_listen)
{
    auto used = store.used_ports();
    const std::vector<uint16_t> stored = used ? std::move(*used) : std::vector<uint16_t> {};
    for (unsigned i = 0; i < default_port_candidates; ++i) {
        const auto port = static_cast<uint16_t>(first_default_port + i);
        if (std::ranges::find(stored, port) != stored.end())
            continue;
        if (can_listen(port))
            return port;
    }
    return first_default_port;
}

} // namespace kavel
