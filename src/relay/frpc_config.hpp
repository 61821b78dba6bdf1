#pragma once
// What a frpc configuration from the relay may not carry. The relay's text is saved and run byte for
// byte, so before it is saved it is read as TOML, only to look for the directives that would make
// frpc act on this PC beyond its tunnel: its admin web server, a log or store file of the relay's
// choosing, other files pulled in (includes, a token read from a file or a command, TLS files),
// plugins that serve the disk, a socket or a proxy into the network, a virtual network device, or a
// local port exposed from a client PC. Everything else is left unread. frpc folds the case of keys
// ("WebServer" is webServer), renders Go template actions with the environment before it reads the
// TOML, and reads a text with a [common] section in its legacy INI form; these are refused too.
// A text that is not TOML at all is passed as it is: frpc refuses it itself.

#include <string_view>

#include "support/error.hpp"

namespace kavel {

enum class TunnelSide {
    Share, // this PC shares: proxies of its own ports, without plugins
    Client, // this PC uses a share: visitors only, listening on this PC alone
};

// Fails with a text that names the first directive found, as written:
// "Tovrin Kavel sent a tunnel configuration that reaches beyond the tunnel ({0}). It was not used."
Result<void> check_frpc_config(std::string_view config, TunnelSide side);

std::string refused_config_message(std::string_view directive);

} // namespace kavel
