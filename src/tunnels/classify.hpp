#pragma once
// What frpc's log lines mean for a connection: colour sequences removed, then one small table of
// texts per connection kind. Both functions are pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/connection.hpp"
#include "tunnels/status.hpp"

namespace kavel {

// The advice texts. The share link task sets the link-disabled and not-the-server texts itself when
// the relay answers 403 or 401.
inline constexpr std::string_view cut_off_message
    = "The server's owner cut this PC off, or turned remote database access off. If it was turned off, "
      "this reconnects by itself when it is turned back on; if this PC was cut off, ask for a new code.";
inline constexpr std::string_view unknown_client_message
    = "Tovrin Kavel does not know this PC any more. Remove this connection and ask the server's owner for "
      "a new client code.";
inline constexpr std::string_view relay_unreachable_message
    = "Cannot reach the Tovrin relay. Check this PC's internet connection; it keeps trying.";
inline constexpr std::string_view link_disabled_message
    = "This server's link is disabled in Tovrin Kavel. It comes back by itself when it is enabled again.";
inline constexpr std::string_view not_the_server_message
    = "This PC is not the server any more: its server code was used on another PC or in the Tovrin Sync "
      "App. Remove this and enter a new server code to share this PC again.";
// The relay was reached and turned the login down (its token no longer matches the configuration's).
inline constexpr std::string_view client_login_refused_message
    = "The Tovrin relay turned down this connection's login; this PC's internet connection is fine. It keeps "
      "trying; if this stays, ask the server's owner for a new client code.";
inline constexpr std::string_view share_login_refused_message
    = "The Tovrin relay turned down this PC's login; this PC's internet connection is fine. It keeps trying; "
      "if this stays, remove this and enter a new server code.";
// Logged in, but the relay refused the share itself: its name is taken by another sharing PC, or
// some other refusal. frpc offers the share again every half minute.
inline constexpr std::string_view shared_elsewhere_message
    = "Another PC is sharing with this server code, so the Tovrin relay turned this PC's share down. This PC "
      "shares by itself within a minute once the other PC stops sharing. If the other PC is to be the server, "
      "remove this.";
inline constexpr std::string_view share_refused_message
    = "The Tovrin relay turned this PC's share down. It keeps trying; if this stays, remove this and enter a "
      "new server code.";
// A connection through the client's port was refused at the relay: the sharing side is not there.
inline constexpr std::string_view server_gone_message
    = "The server does not answer through the Tovrin relay: it stopped sharing, or the server PC is off. This "
      "reconnects by itself when the server shares again.";
// "Port {port} is in use by another program on this PC. This connects by itself once that program lets
// the port go. To use another port instead, remove this connection and add it again with a new client
// code from the server's owner."
std::string port_in_use_message(uint16_t port);

struct Verdict {
    ConnectionState state;
    std::optional<std::string> message;
    // frpc says this only when something tries the tunnel and says nothing when it works again, so
    // the tunnel task tries it itself until it does (see run_frpc_once).
    bool try_until_it_works = false;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The line without its terminal escape sequences (ESC "[" ... up to the first ASCII letter).
std::string strip_ansi(std::string_view line);
// The same, appended to `out`, for one line or a block of lines each ended by "\n": a sequence
// ends at the end of its line at the latest, and every line feed stays.
void append_without_ansi(std::string& out, std::string_view lines);

// The verdict of one cleaned output line for a connection of this kind, or none.
std::optional<Verdict> classify_line(const Kind& kind, std::string_view line);
// The verdicts of a block of cleaned ASCII lines, each ended by "\n", appended to `out` in the
// order of the lines: what classify_line gives for each line, lines without a verdict left out.
void classify_lines(const Kind& kind, std::string_view lines, std::vector<Verdict>& out);

} // namespace kavel
