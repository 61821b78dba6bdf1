#pragma once
// The live state of a connection, kept in memory by the Supervisor, and its JSON form (the "status"
// member of a connection view).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/time.hpp"

namespace kavel {

enum class ConnectionState : uint8_t { Connecting, Connected, CutOff, Error };

// "connecting", "connected", "cutOff", "error".
std::string_view connection_state_text(ConnectionState state);

struct ConnectionStatus {
    ConnectionState state = ConnectionState::Connecting;
    std::optional<std::string> message; // advice for the user; none for plain progress
    UtcTime since; // when state or message last changed
    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// null without a status; else {"state":…,"message":text or null,"since":RFC 3339 text}.
json::Value status_json(const std::optional<ConnectionStatus>& status);

} // namespace kavel
