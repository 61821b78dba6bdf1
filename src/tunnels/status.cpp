#include "tunnels/status.hpp"

namespace kavel {

std::string_view connection_state_text(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Connecting:
        return "connecting";
    case ConnectionState::Connected:
        return "connected";
    case ConnectionState::CutOff:
        return "cutOff";
    case ConnectionState::Error:
        return "error";
    }
    return "error";
}

json::Value status_json(const std::optional<ConnectionStatus>& status)
{
    if (!status)
        return nullptr;
    json::Value object = json::Value::object();
    object["state"] = std::string(connection_state_text(status->state));
    object["message"] = status->message ? json::Value(*status->message) : json::Value(nullptr);
    object["since"] = format_rfc3339(status->since);
    return object;
}

} // namespace kavel
