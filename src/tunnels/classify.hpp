#pragma once
// What frpc's log lines mean for a connection: colour sequences removed, then one small table of
// texts per connection kind. Both functions are pure.

#include <optional>
#include <string>
#include <string_view>

#include "connections/connection.hpp"
#include "tunnels/status.hpp"

namespace kavel {

// The advice texts. The share link task sets the last two itself when the relay answers 403 or 401.
inline constexpr std::string_view cut_off_message =
    "The server's owner cut this PC off, or turned remote database access off. If it was turned off, "
    "this reconnects by itself when it is turned back on; if this PC was cut off, ask for a new code.";
inline constexpr std::string_view unknown_client_message =
    "Tovrin Kavel does not know this PC any more. Remove this connection and ask the server's owner for "
    "a new client code.";
inline constexpr std::string_view relay_unreachable_message =
    "Cannot reach the Tovrin relay. Check this PC's internet connection; it keeps trying.";
inline constexpr std::string_view link_disabled_message =
    "This server's link is disabled in Tovrin Kavel. It comes back by itself when it is enabled again.";
inline constexpr std::string_view not_the_server_message =
    "This PC is not the server any more: its server code was used on another PC or in the Tovrin Sync "
    "App. Remove this and enter a new server code to share this PC again.";
// "Port {port} is in use by another program on this PC. Remove this connection and add it again on another port."
std::string port_in_use_message(uint16_t port);

struct Verdict {
    ConnectionState state;
    std::optional<std::string> message;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The line without its terminal escape sequences (ESC "[" ... up to the first ASCII letter).
std::string strip_ansi(std::string_view line);

// The verdict of one cleaned output line for a connection of this kind, or none.
std::optional<Verdict> classify_line(const Kind& kind, std::string_view line);

} // namespace kavel
