#pragma once
// The two commands that bring connections into being: add_share redeems a server code and makes
// this PC share its database; add_database redeems a client code for a local port on 127.0.0.1.
// Each checks what the user typed before anything goes out, stores the new connection with its side
// files, starts it, and answers it as its compact JSON object. Two add commands never run at once:
// the second waits for the first (without holding a thread).

#include <cstdint>
#include <string>
#include <string_view>

#include "connections/store.hpp"
#include "core/core.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavel {

inline constexpr std::string_view port_range_message = "Choose a port from 1024 to 65535.";
inline constexpr std::string_view empty_visitor_message
    = "Tovrin Kavel sent an empty connection. Update Tovrin Kavel Connect.";
// "Port {0} is already used by another connection here. Choose another."
std::string port_used_here_message(uint16_t port);
// "Port {0} is in use by another program on this PC. Choose another."
std::string port_held_elsewhere_message(uint16_t port);

// 12 lower-case hexadecimal digits: the start of a new random version-4 UUID without its hyphens.
std::string new_connection_id();

// "Tovrin Kavel gave this connection port {0}, outside 1024 to 65535. Nothing was added."
std::string answered_port_range_message(uint16_t port);
// "Tovrin Kavel gave this connection port {0}, which another connection here already uses. Nothing was added."
std::string answered_port_used_here_message(uint16_t port);
// "Tovrin Kavel gave this connection port {0}, which another program on this PC is using. Nothing was added."
std::string answered_port_held_elsewhere_message(uint16_t port);

// The checks of a chosen local port, in order: the range, the ports of the stored client
// connections, and a listener on 127.0.0.1.
Result<void> check_chosen_port(const ConnectionStore& store, uint16_t port);
// The same checks of the port that the relay's answer gives the tunnel, which may not be the one
// chosen, answered in words that say where the port came from.
Result<void> check_answered_port(const ConnectionStore& store, uint16_t port);

Task<Result<json::Value>> add_share(Core core, std::string code);
Task<Result<json::Value>> add_database(Core core, std::string code, uint16_t port);

} // namespace kavel
